// The server's tick: accepting clients, the passes over their connections, maintenance, the hub, and finishing a
// shutdown or restart; and the bookkeeping around connections (see Kez_Server.h).
//
// A tick first accepts every pending client, then makes passes. A pass first applies the results the worker pool has
// finished (Kez_Server_Workers.h), then gives every connection one turn, in index order: its time-outs, at most one
// request to the dispatcher (none while the connection waits for a worker), its update (TLS handshake, sending and
// receiving until the socket would block; while the pool runs, a handshake's costly steps go to a worker) and at most
// one decoded message. A connection closed in its turn is replaced by the last one of the list, which then takes its
// turn at the same index, so none is skipped or visited twice. Passes go on until every connection is idle, a pass
// moves nothing (what is left waits for its socket or a worker, which the tick loop waits on) or the tick's time is
// up.
//
// A connection that moves content (a get or a shelve) gets a pump, a thread that runs its TLS session beside the tick
// (Kez_Tls_Pump.h), while fewer connections than the pool has workers have one. Its turn then moves frames only; the
// bytes the pump moves on its own count for the traffic figures, not as a pass that moved.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App.h"
#include "Kez_Connection.h"
#include "Kez_IPC.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Kez_Server_Workers.h"
#include "Kez_Utils.h"
#include "OS_Extras/Process.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

// Time limits of a connection's turn: wall-clock seconds since it was accepted while it is still CONNECTING or
// AUTHENTICATING, and since its last heartbeat once AUTHENTICATED. Exceeding one (strictly) ends the connection.
constexpr double CONNECTING_TIME_LIMIT_SECONDS = 20;
constexpr double AUTHENTICATING_TIME_LIMIT_SECONDS = 60;
constexpr double HEARTBEAT_TIME_LIMIT_SECONDS = 300;

// The most connections one tick takes from the listening socket (a refused one counts too), and the longest it spends
// taking more than the first MIN_ACCEPTS_PER_TICK of them: the rest wait in the listening queue for the next tick, and
// the connections already there get their turns meanwhile (a burst of hundreds taken in one go held every answer for
// a quarter of a second).
constexpr int MAX_ACCEPTS_PER_TICK = 256;
constexpr int MIN_ACCEPTS_PER_TICK = 32;
constexpr double ACCEPT_SLICE_SECONDS = 0.002;

// How long every connection must have been idle before the memory freed since the last busy pass goes back, and the
// shortest time between two returns (a heartbeat now and then ends an idle spell without freeing anything).
constexpr double RETURN_MEMORY_IDLE_SECONDS = 2;
constexpr double RETURN_MEMORY_INTERVAL_SECONDS = 10;

// Arguments appended to the command line of a restart: the new server first waits for this one to let go.
constexpr std::string_view RESTART_WAIT_OPTION = "-wait";
constexpr std::string_view RESTART_WAIT_SECONDS = "5";

// The peer's port as text, for the lines that name the connection's address; empty when the system cannot say.
std::string peer_port_text(int handle) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(handle, reinterpret_cast<sockaddr *>(&address), &length) != 0) return {};
    if (address.ss_family == AF_INET) return std::to_string(ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port));
    if (address.ss_family == AF_INET6)
        return std::to_string(ntohs(reinterpret_cast<sockaddr_in6 &>(address).sin6_port));
    return {};
}

// Characters of the buffer for a peer's address text (INET6_ADDRSTRLEN).
constexpr size_t ADDRESS_TEXT_SIZE = 46;

// The peer's address as text: dotted IPv4 for 4 bytes; for 16 bytes the IPv6 text, except that an IPv4 peer of an
// IPv6 socket (::ffff:a.b.c.d) is given in its IPv4 form, so that the firewall judges every IPv4 peer alike.
bool address_text(const uint8_t *address, size_t length, char (&text)[ADDRESS_TEXT_SIZE]) {
    static constexpr uint8_t IPV4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (length == 16 && std::memcmp(address, IPV4_MAPPED_PREFIX, sizeof IPV4_MAPPED_PREFIX) == 0)
        return inet_ntop(AF_INET, address + 12, text, sizeof text) != nullptr;
    if (length == 4) return inet_ntop(AF_INET, address, text, sizeof text) != nullptr;
    return inet_ntop(AF_INET6, address, text, sizeof text) != nullptr;
}

using kez_network_detail::net_context_of;

enum class Accept_Outcome : uint8_t { NONE_PENDING, ACCEPTED, REFUSED };

// What kez_network_accept does, telling a connection that was pending but not taken from none pending.
Accept_Outcome accept_pending(Kez_Server *server, Kez_Socket *socket) {
    mbedtls_net_context listener = net_context_of(server->listen_socket.handle);
    mbedtls_net_context client;
    mbedtls_net_init(&client);
    uint8_t address[16] = {};
    size_t address_length = 0;
    int ret = mbedtls_net_accept(&listener, &client, address, sizeof address, &address_length);
    if (client.fd < 0) return Accept_Outcome::NONE_PENDING;

    kez_network_close(socket);
    socket->handle = client.fd;
    char text[ADDRESS_TEXT_SIZE] = {};
    if (!address_text(address, address_length, text)) {
        kez_log(Kez_Log_Level::ERROR, "[net] Failed to accept connection: %", std::strerror(errno));
        kez_network_close(socket);
        return Accept_Outcome::REFUSED;
    }
    if (server->config.firewall_enabled && !kez_firewall_is_whitelisted(server->firewall, text).matched &&
        kez_firewall_is_blacklisted(server->firewall, text).matched) {
        kez_log(Kez_Log_Level::DEBUG, "[net] Discarding connection from blacklisted IP '%'", text);
        kez_network_close(socket);
        return Accept_Outcome::REFUSED;
    }
    socket->host = text;
    socket->type = Kez_Socket_Type::RAW;
    if (ret != 0) {
        if (ret != MBEDTLS_ERR_SSL_WANT_READ)
            kez_log(Kez_Log_Level::ERROR, "[net] Error accepting connection: %", mbedtls_error_tprint(ret));
        kez_network_close(socket);
        return Accept_Outcome::REFUSED;
    }
    ret = mbedtls_net_set_nonblock(&client);
    if (ret != 0) {
        kez_log(Kez_Log_Level::ERROR, "[net] Failed to accept connection: %", mbedtls_error_tprint(ret));
        kez_network_close(socket);
        return Accept_Outcome::REFUSED;
    }
    return Accept_Outcome::ACCEPTED;
}

// The connections whose peer has not logged in, by peer address and in all, counted when the first accept of a tick
// needs them and kept up to date through the tick's accepts.
struct Login_Counts {
    bool is_counted = false;
    int32_t total = 0;
    std::unordered_map<std::string, int32_t> by_address;
};

bool has_logged_in(const Kez_Connection &connection) {
    return connection.is_login_counted || connection.state == Kez_Connection_State::AUTHENTICATED;
}

void count_logins(const Kez_Server &server, Login_Counts *counts) {
    if (counts->is_counted) return;
    counts->is_counted = true;
    for (const std::unique_ptr<Kez_Connection> &connection : server.client_connections) {
        if (has_logged_in(*connection)) continue;
        counts->total++;
        counts->by_address[connection->socket.host]++;
    }
}

// Whether a newly accepted peer fits the caps on connections not logged in (then it is counted in); one that does
// not is closed at once, and counted as a failed login of its address when its own address is beyond its cap.
bool fits_login_caps(Kez_Server *server, Kez_Connection *connection, Login_Counts *counts) {
    count_logins(*server, counts);
    const std::string &address = connection->socket.host;
    int32_t &from_address = counts->by_address[address];
    if (from_address >= server->login_cap_per_address) {
        kez_connection_log(*connection, Kez_Log_Level::DEBUG,
                           "Closing connection from % at once: % connections from that address have not logged in",
                           address, from_address);
        if (!kez_firewall_detail::is_loopback_text(address)) kez_server_register_failed_login(server, connection);
        return false;
    }
    if (counts->total >= server->login_cap_total) {
        kez_connection_log(*connection, Kez_Log_Level::DEBUG,
                           "Closing connection from % at once: % connections have not logged in", address,
                           counts->total);
        return false;
    }
    from_address++;
    counts->total++;
    return true;
}

// Takes one pending client: a new connection with the next id, CONNECTING, with its TLS session set up (the
// handshake itself runs in the connection's update), or closed at once beyond the caps on connections not logged in.
// Until its peer logs in it has only small rings. False when none was pending.
bool accept_client(Kez_Server *server, Login_Counts *counts) {
    Kez_Socket socket;
    const Accept_Outcome outcome = accept_pending(server, &socket);
    if (outcome != Accept_Outcome::ACCEPTED) return outcome == Accept_Outcome::REFUSED;
    server->last_connection_id++;
    std::unique_ptr<Kez_Connection> connection = kez_connection_create(KEZ_CONNECTION_LOGIN_REQUESTS);
    connection->id = server->last_connection_id;
    socket.port = peer_port_text(socket.handle);
    connection->socket = std::move(socket);
    if (!fits_login_caps(server, connection.get(), counts)) {
        kez_connection_destroy(connection);
        return true;
    }
    kez_network_allocate_buffers(&connection->socket, KEZ_NETWORK_LOGIN_BUFFER_SIZE);
    kez_connection_log(*connection, Kez_Log_Level::INFO, "Accepted new connection from %", connection->socket.host);
    connection->time_connected = timestamp_now();
    connection->monotonic_connected = monotonic_seconds();
    connection->state = Kez_Connection_State::CONNECTING;

    Kez_Ssl_Setup_Result setup = kez_network_setup_ssl(&app->network, &connection->socket, Kez_Network_Role::SERVER);
    if (setup.error != 0) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           setup.host_name_failed ? "Failed to set ssl hostname: %" : "Failed to setup ssl socket: %",
                           mbedtls_error_tprint(setup.error));
        kez_connection_destroy(connection);
        return true;
    }
    server->client_connections.push_back(std::move(connection));
    return true;
}

// Takes the pending clients the firewall lets in; a flood of new connections cannot hold the tick for longer than
// MIN_ACCEPTS_PER_TICK of them and ACCEPT_SLICE_SECONDS take.
void accept_clients(Kez_Server *server) {
    Login_Counts counts;
    const double slice_end = monotonic_seconds() + ACCEPT_SLICE_SECONDS;
    for (int accepted = 0; accepted < MAX_ACCEPTS_PER_TICK && kez_socket_is_valid(server->listen_socket); accepted++) {
        if (!accept_client(server, &counts)) break;
        if (accepted + 1 >= MIN_ACCEPTS_PER_TICK && monotonic_seconds() >= slice_end) break;
    }
}

// What a server handshake step's result makes of the connection: AUTHENTICATING once complete, waiting for the peer
// (what it waits for is kept), or DISCONNECTED with the ERROR line on failure.
void apply_handshake_result(Kez_Connection *connection, int32_t result) {
    if (result == 0) {
        connection->state = Kez_Connection_State::AUTHENTICATING;
    } else if (mbedtls_is_would_block(result)) {
        connection->handshake_wants = result;
    } else {
        kez_connection_log(*connection, Kez_Log_Level::ERROR, "Ssl handshake failed: %", mbedtls_error_tprint(result));
        connection->state = Kez_Connection_State::DISCONNECTED;
    }
}

// The costly steps of the server's side of a handshake: making the ephemeral key and signing it with the server's
// RSA key (the server key exchange), and deriving the shared secret from the client's key exchange. A resumed session
// takes neither; every other step is a few records and a little symmetric work.
bool is_costly_handshake_step(int state) {
    return state == MBEDTLS_SSL_SERVER_KEY_EXCHANGE || state == MBEDTLS_SSL_CLIENT_KEY_EXCHANGE;
}

// The handshake's steps from a costly one on, on a worker: it runs until the handshake waits for the peer, fails or
// is complete. The worker holds the whole socket (descriptor, TLS state and rings) meanwhile; the connection keeps
// only the peer's address for its log lines.
struct Handshake_Step_Task : Kez_Worker_Task {
    Kez_Socket socket;
    int32_t result = 0;

    void run() override { result = kez_network_handshake(&socket); }
    void apply(Kez_Server *, Kez_Connection *connection) override {
        connection->socket = std::move(socket);
        connection->is_socket_with_worker = false;
        // Marked untrusted meanwhile (too slow): the time limit has the last word.
        if (connection->state != Kez_Connection_State::CONNECTING) return;
        apply_handshake_result(connection, result);
    }
};

// While the worker pool runs, the tick steps a connection's handshake itself up to its next costly step, and hands
// that step (with the ones after it) to a worker once the peer's traffic it waits for has arrived: a resumed session
// completes on the tick, in the turn its records arrive, and no handshake's signature holds the tick. True when the
// tick leaves the connection's transport alone this turn: the socket is with a worker, or the handshake waits for the
// peer.
bool handshake_on_worker(Kez_Server *server, Kez_Connection *connection) {
    if (connection->is_socket_with_worker) return true;
    if (!server->workers || connection->state != Kez_Connection_State::CONNECTING ||
        connection->socket.type != Kez_Socket_Type::SSL || !connection->socket.ssl)
        return false;
    mbedtls_ssl_context &ssl = connection->socket.ssl->ssl;
    bool stepped = false;
    for (;;) {
        const int state = mbedtls_bridge_ssl_handshake_state(&ssl);
        if (state == MBEDTLS_SSL_HANDSHAKE_OVER) {
            apply_handshake_result(connection, 0);
            return false;
        }
        if (is_costly_handshake_step(state)) break;
        const int32_t result = mbedtls_ssl_handshake_step(&ssl);
        if (result != 0) {
            apply_handshake_result(connection, result);
            return connection->state == Kez_Connection_State::CONNECTING;
        }
        stepped = true;
    }
    // A costly step reached in this turn goes at once; one that waited for the peer goes once its traffic is there.
    if (!stepped && mbedtls_is_would_block(connection->handshake_wants)) {
        const bool wants_write = connection->handshake_wants == MBEDTLS_ERR_SSL_WANT_WRITE;
        pollfd ready{connection->socket.handle, static_cast<short>(wants_write ? POLLOUT : POLLIN), 0};
        if (::poll(&ready, 1, 0) <= 0) return true;
    }
    connection->handshake_wants = 0;
    auto task = std::make_unique<Handshake_Step_Task>();
    task->socket = std::move(connection->socket);
    connection->socket = Kez_Socket();
    connection->socket.host = task->socket.host;
    connection->socket.port = task->socket.port;
    connection->is_socket_with_worker = true;
    kez_server_submit_worker_task(server, connection, std::move(task));
    return true;
}

// Step 1 of a turn: marks a connection that is too slow to log in as untrusted; true when it must be closed.
bool apply_time_limits(Kez_Connection *connection) {
    switch (connection->state) {
    case Kez_Connection_State::DISCONNECTED: return false;
    case Kez_Connection_State::CONNECTING:
    case Kez_Connection_State::AUTHENTICATING: {
        double limit = connection->state == Kez_Connection_State::CONNECTING ? CONNECTING_TIME_LIMIT_SECONDS
                                                                             : AUTHENTICATING_TIME_LIMIT_SECONDS;
        if (monotonic_seconds() - connection->monotonic_connected > limit)
            kez_connection_mark_as_untrusted(connection);
        return false;
    }
    case Kez_Connection_State::AUTHENTICATED:
        if (connection->is_debugging ||
            monotonic_seconds() - connection->monotonic_last_heartbeat <= HEARTBEAT_TIME_LIMIT_SECONDS)
            return false;
        kez_connection_log(*connection, Kez_Log_Level::INFO, "Failed to receive a heartbeat, disconnecting client");
        return true;
    case Kez_Connection_State::UNTRUSTED: return monotonic_seconds() >= connection->close_connection_time;
    }
    return false;
}

// Step 4 of a turn: at most one message from the client. True when it must be closed.
bool receive_message(Kez_Server *server, Kez_Connection *connection) {
    if (connection->state == Kez_Connection_State::DISCONNECTED || connection->requests.is_full()) return false;
    // Most turns find no whole frame: a message record (every request, response and notification body) is built and
    // released only for one.
    if (!kez_network_message_is_ready(connection)) return false;
    Kez_Network_Message message;
    const int64_t unread_before = connection->socket.incoming_buffer.length;
    Kez_Network_Message_Result result = kez_network_message_deserialize(connection, &message);
    // A whole frame of type INVALID (0) is refused by the decoder like any other bad frame; it is still told apart
    // here, by its type byte, so that its blacklist entry names the reason.
    const bool frame_taken = connection->socket.incoming_buffer.length < unread_before;
    if (result == Kez_Network_Message_Result::CORRUPT_MESSAGE && frame_taken &&
        message.type == Kez_Network_Message_Type::INVALID)
        result = Kez_Network_Message_Result::DESERIALIZED;
    bool close = false;
    if (result == Kez_Network_Message_Result::CORRUPT_MESSAGE) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "Received corrupt message from client. Assuming it's compromised, diconnecting");
        kez_server_add_blacklist(server, connection, connection->socket.host,
                                 Kez_Blacklist_Reason::MESSAGE_SIZE_INVALID);
        close = true;
    } else if (result == Kez_Network_Message_Result::DESERIALIZED) {
        switch (message.type) {
        case Kez_Network_Message_Type::INVALID:
            kez_connection_log(*connection, Kez_Log_Level::ERROR,
                               "Received network message with invalid type (%) from client. Assuming it's "
                               "compromised, disconnecting",
                               message.type);
            kez_server_add_blacklist(server, connection, connection->socket.host,
                                     Kez_Blacklist_Reason::MESSAGE_TYPE_INVALID);
            close = true;
            break;
        case Kez_Network_Message_Type::REQUEST: connection->requests.push(std::move(message.request)); break;
        case Kez_Network_Message_Type::RESPONSE:
            kez_connection_log(*connection, Kez_Log_Level::ERROR,
                               "Received a response command from client. Assuming it's compromised, diconnecting");
            close = true;
            break;
        case Kez_Network_Message_Type::NOTIFICATION: {
            // A notification no client sends is a bad message like a corrupt one: the peer is dropped, and a peer
            // that has not logged in is blacklisted.
            const bool logged_in = connection->state == Kez_Connection_State::AUTHENTICATED;
            if (!kez_server_handle_notification(server, connection, &message.notification)) {
                if (!logged_in)
                    kez_server_add_blacklist(server, connection, connection->socket.host,
                                             Kez_Blacklist_Reason::MESSAGE_TYPE_INVALID);
                close = true;
            }
            break;
        }
        }
    }
    kez_network_message_reset(message);
    return close;
}

// Takes the connection at `index` out of the list (the last one moves into its slot), says who left, and ends it.
void close_connection(Kez_Server *server, size_t index) {
    std::vector<std::unique_ptr<Kez_Connection>> &connections = server->client_connections;
    std::unique_ptr<Kez_Connection> connection = std::move(connections[index]);
    if (index + 1 != connections.size()) connections[index] = std::move(connections.back());
    connections.pop_back();

    std::string address = kez_socket_tprint(connection->socket);
    if (connection->user_id == 0) {
        kez_connection_log(*connection, Kez_Log_Level::WARN, "Client not authenticated from % disconnected", address);
    } else {
        std::string user = connection->user_id == KEZ_BOT_USER_ID ? std::string("[user:bot]")
                                                                  : tprint("[user:%]", connection->user_id);
        kez_connection_log(*connection, Kez_Log_Level::INFO, "% disconnected from %", user, address);
    }
    kez_server_destroy_client_connection(server, connection);
}

// What a turn is seen to have moved by.
struct Turn_Marks {
    Kez_Connection_State state;
    int64_t requests;
    int64_t outgoing_bytes;  // written into the outgoing ring, ever
    int64_t incoming_bytes;  // taken from the incoming ring, ever
    friend bool operator==(const Turn_Marks &, const Turn_Marks &) = default;
};

Turn_Marks turn_marks(const Kez_Connection &connection) {
    return {connection.state, connection.requests.count, connection.socket.outgoing_buffer.bytes_added,
            connection.socket.incoming_buffer.bytes_taken};
}

// A connection that starts moving content (a get or a shelve in progress) gets a pump, a thread of its own for its
// TLS session, while fewer connections than the pool has workers have one; once pumped it stays so until it closes.
void pump_if_moving_content(Kez_Server *server, Kez_Connection *connection) {
    if (kez_network_is_pumped(connection->socket) || connection->state != Kez_Connection_State::AUTHENTICATED ||
        connection->is_socket_with_worker)
        return;
    if (connection->get_in_progress.state == Kez_Changelist_Get_State::NONE &&
        connection->shelves_in_progress.empty())
        return;
    // A pump shares the rings, which then never grow: they are made full first.
    if (!kez_connection_grow_for_login(connection)) return;
    static const int32_t most_pumps = kez_server_workers_default_count();
    int32_t pumps = 0;
    for (const std::unique_ptr<Kez_Connection> &other : server->client_connections)
        if (kez_network_is_pumped(other->socket)) pumps++;
    if (pumps < most_pumps) kez_network_start_pump(&connection->socket);
}

// One connection's turn. False when the connection at `index` was closed (another may have taken its place).
// `pass_moved` is set when the turn moved something: bytes, a request or a frame, the connection's state.
bool take_turn(Kez_Server *server, size_t index, bool *pass_is_idle, bool *pass_moved) {
    Kez_Connection *connection = server->client_connections[index].get();
    // Between turns nothing points into its rings: a peer that has just logged in gets full ones here.
    if (connection->state == Kez_Connection_State::AUTHENTICATED) kez_connection_grow_for_login(connection);
    const Turn_Marks before = turn_marks(*connection);
    bool close = apply_time_limits(connection);

    // While the connection has a task out, only the upload being compressed moves: its head is answered once its
    // result is in, and the requests behind it that continue it are handed over.
    const bool may_serve = connection->state == Kez_Connection_State::AUTHENTICATING ||
                           connection->state == Kez_Connection_State::AUTHENTICATED;
    const bool may_dispatch =
        may_serve && (connection->worker_tasks_pending == 0 || kez_server_upload_answer_is_ready(connection));
    if (may_dispatch && connection->requests.count > 0 &&
        static_cast<int64_t>(kez_network_buffer_get_available_continuous(&connection->socket.outgoing_buffer).size()) >=
            KEZ_NETWORK_MESSAGE_MAX_SIZE)
        kez_server_handle_request(server, connection);
    if (may_serve && connection->worker_tasks_pending > 0) kez_server_dispatch_ahead(server, connection);

    pump_if_moving_content(server, connection);
    Kez_Connection_Update_Result update;
    if (!handshake_on_worker(server, connection)) {
        update = kez_connection_update(connection);
        server->stats.network_sent_bytes += update.bytes_sent;
        server->stats.network_received_bytes += update.bytes_received;
        if (!update.is_idle) *pass_is_idle = false;
        if (receive_message(server, connection)) close = true;
        // The update judged the connection idle before it received: a request that came with this turn is dispatched
        // by the next pass, not left for the next tick while the socket has nothing more to wake the tick with.
        if (connection->requests.count > before.requests) *pass_is_idle = false;
    }

    const Kez_Server_Shutdown_Request &shutdown = server->shutdown_request;
    if (shutdown.type != Kez_Server_Shutdown_Type::NONE &&
        (connection->requests.count == 0 || shutdown.abort_pending_requests))
        close = true;

    if (!close && connection->state != Kez_Connection_State::DISCONNECTED) {
        // What a pump moved on its own calls for no other pass: the frames it completes do, when they are taken.
        const bool bytes_moved = !kez_network_is_pumped(connection->socket) &&
                                 (update.bytes_sent > 0 || update.bytes_received > 0);
        if (bytes_moved || !(turn_marks(*connection) == before)) *pass_moved = true;
        return true;
    }
    *pass_moved = true;
    close_connection(server, index);
    return false;
}

// Carries out the requested shutdown or restart; the server then exits either way.
void finish_shutdown(Kez_Server *server) {
    if (server->shutdown_request.type == Kez_Server_Shutdown_Type::SHUTDOWN) {
        kez_log(Kez_Log_Level::INFO, "Server shutting down");
        return;
    }
    kez_log(Kez_Log_Level::INFO, "Server restarting...");
    // The new process must be able to listen on the same port.
    kez_server_deinit_network(server);
    std::vector<std::string> arguments = app->arguments;
    arguments.emplace_back(RESTART_WAIT_OPTION);
    arguments.emplace_back(RESTART_WAIT_SECONDS);
    std::string command_line;
    for (const std::string &argument : arguments) {
        if (!command_line.empty()) command_line.push_back(' ');
        command_line += argument;
    }
    kez_log(Kez_Log_Level::WARN, "Launching %", command_line);
    Process child;
    Process_Options options;
    options.detached = true;
    if (!process_start(&child, arguments, options))
        kez_log(Kez_Log_Level::ERROR, "Failed to queue restart, server will need to be launched manually");
}

// What a pass does after the connections' turns. True when the server is done.
bool finish_pass(Kez_Server *server) {
    if (kez_maintenance_is_running(server->maintenance))
        kez_maintenance_process(&server->maintenance, &server->stats.storage_stats);
    if (server->ipc) {
        Kez_IPC_Message message;
        if (kez_ipc_update(server->ipc.get(), &message)) kez_server_handle_ipc(server, message);
    }
    if (server->shutdown_request.type != Kez_Server_Shutdown_Type::NONE && server->client_connections.empty()) {
        finish_shutdown(server);
        return true;
    }
    return false;
}

// The allocator keeps what a load freed for the allocations to come: in the arenas of the worker and pump threads and
// between the chunks still in use, none of it at the top of a heap where it would be trimmed. A server that had
// served fifty clients for a minute held twenty times its resting memory long after they had gone. Once every
// connection has been idle for a while, the free pages go back to the system, once per idle spell.
void return_free_memory_when_idle(Kez_Server *server, bool is_idle) {
    const double now = monotonic_seconds();
    if (!is_idle) {
        server->last_busy_time = now;
        server->is_free_memory_returned = false;
        return;
    }
    if (server->is_free_memory_returned || now - server->last_busy_time < RETURN_MEMORY_IDLE_SECONDS ||
        (server->last_memory_return_time > 0 && now - server->last_memory_return_time < RETURN_MEMORY_INTERVAL_SECONDS))
        return;
    server->is_free_memory_returned = true;
    server->last_memory_return_time = now;
    const double start = monotonic_seconds();
    const struct mallinfo2 before = mallinfo2();
    malloc_trim(0);
    kez_log(Kez_Log_Level::DEBUG, "Returned free memory to the system in % (% in use, % free before)",
            kez_time_tprint(monotonic_seconds() - start), kez_size_tprint(static_cast<int64_t>(before.uordblks)),
            kez_size_tprint(static_cast<int64_t>(before.fordblks)));
}

} // namespace

bool kez_network_accept(Kez_Server *server, Kez_Socket *socket) {
    if (accept_pending(server, socket) != Accept_Outcome::ACCEPTED) return false;
    kez_network_allocate_buffers(socket, KEZ_NETWORK_LOGIN_BUFFER_SIZE);
    return true;
}

Kez_Server_Update_Result kez_server_update(float delta_time) {
    Kez_Server *server = app->server;
    Kez_Server_Update_Result result;
    double start_time = monotonic_seconds();
    accept_clients(server);

    bool is_idle = false;
    while (!is_idle && !result.exit) {
        if (monotonic_seconds() >= app->frame_end_time) break;
        is_idle = true;
        bool moved = false;
        kez_server_apply_worker_results(server);
        for (size_t i = 0; i < server->client_connections.size();)
            if (take_turn(server, i, &is_idle, &moved)) i++;
        result.exit = finish_pass(server);
        // What is left waits for its socket.
        if (!moved) break;
    }
    result.is_idle = is_idle;
    return_free_memory_when_idle(server, is_idle && !result.exit);

    for (std::unique_ptr<Kez_Connection> &connection : server->client_connections)
        kez_connection_update_bandwidth_stats(connection.get(), delta_time);
    result.can_sleep = !result.exit && server->client_connections.empty() && !server->ipc &&
                       !kez_maintenance_is_running(server->maintenance) &&
                       server->shutdown_request.type == Kez_Server_Shutdown_Type::NONE;
    // Started after the first tick's passes, so that starting the threads never takes a tick's time from its work.
    if (!server->workers && !result.exit)
        server->workers = kez_server_workers_start(kez_server_workers_default_count());
    result.update_time = monotonic_seconds() - start_time;
    if (result.exit) kez_server_deinit();
    return result;
}

void kez_server_add_wait_descriptors(const Kez_Server *server, std::vector<Kez_Wait_Descriptor> *descriptors) {
    if (kez_socket_is_valid(server->listen_socket)) descriptors->push_back({server->listen_socket.handle, true, false});
    // A worker's finished result wakes the tick that applies it.
    if (int wake = kez_server_worker_wake_handle(server); wake >= 0) descriptors->push_back({wake, true, false});
    for (const std::unique_ptr<Kez_Connection> &connection : server->client_connections)
        kez_connection_add_wait_descriptor(connection.get(), descriptors);
}

Kez_Maintenance kez_maintenance_create(Kez_Server *server, int64_t age_in_seconds,
                                       std::span<const Kez_Purge::Type> purge_types) {
    Kez_Maintenance_Owner owner;
    owner.project_db = &server->project_db;
    owner.root_folder_path = server->path;
    owner.crashdump_base_path = server->path;
    owner.storage_stats = &server->stats.storage_stats;
    owner.rotate_log = [server](std::string_view logs_folder) {
        kez_log_close_and_reopen(&server->logger_data, logs_folder);
    };
    return kez_maintenance_create(owner, age_in_seconds, purge_types);
}

void kez_server_destroy_client_connection(Kez_Server *server, std::unique_ptr<Kez_Connection> &client_connection) {
    Kez_Connection *connection = client_connection.get();
    if (!connection) return;
    kez_server_undo_login_count(server, connection);
    for (size_t i = connection->shelves_in_progress.size(); i-- > 0;)
        kez_server_shelve_abort(server, connection, connection->shelves_in_progress[i].id);
    for (size_t i = connection->shelf_removes_in_progress.size(); i-- > 0;)
        kez_server_shelf_remove_abort(server, connection, connection->shelf_removes_in_progress[i].uid);
    if (connection->id != 0) kez_server_abort_connection_integrity_checks(server, connection);
    kez_connection_destroy(client_connection);
}

void kez_server_disconnect_user(Kez_Server *server, uint32_t user_id) {
    if (user_id == 0) return;
    Kez_User *user = kez_user_db_get(server->user_db, user_id);
    if (!user) return;
    kez_log(Kez_Log_Level::INFO, "Disconnecting all connections for user %", Escaped{user->data.username});
    std::vector<std::unique_ptr<Kez_Connection>> &connections = server->client_connections;
    for (size_t i = 0; i < connections.size();) {
        if (connections[i]->user_id != user_id) {
            i++;
            continue;
        }
        std::unique_ptr<Kez_Connection> connection = std::move(connections[i]);
        if (i + 1 != connections.size()) connections[i] = std::move(connections.back());
        connections.pop_back();
        kez_server_destroy_client_connection(server, connection);
    }
}

std::vector<Kez_Connection *> kez_server_get_connections_talloc(Kez_Server *server, uint32_t project_id,
                                                                uint32_t branch_id) {
    std::vector<Kez_Connection *> result;
    if (project_id == 0 || branch_id == 0) return result;
    result.reserve(server->client_connections.size());
    for (std::unique_ptr<Kez_Connection> &connection : server->client_connections)
        if (connection->full_cl_id.project_id == project_id && connection->full_cl_id.branch_id == branch_id)
            result.push_back(connection.get());
    return result;
}

std::vector<Kez_Connection *> kez_server_get_other_connections_talloc(Kez_Server *server,
                                                                      const Kez_Connection *client_connection,
                                                                      uint32_t project_id, uint32_t branch_id) {
    std::vector<Kez_Connection *> result;
    result.reserve(server->client_connections.size());
    for (std::unique_ptr<Kez_Connection> &connection : server->client_connections) {
        if (client_connection && connection->id == client_connection->id) continue;
        if (project_id != 0) {
            if (connection->full_cl_id.project_id != project_id) continue;
            if (branch_id != 0 && connection->full_cl_id.branch_id != branch_id) continue;
        }
        result.push_back(connection.get());
    }
    return result;
}

bool kez_server_should_error_disconnect_client(Kez_Command_Error error) {
    return error == Kez_Command_Error::EXPIRED_AUTH_TOKEN || error == Kez_Command_Error::INVALID_AUTH_TOKEN ||
           error == Kez_Command_Error::NOT_LOGGED_IN;
}
