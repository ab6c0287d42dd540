// The pump thread of a TLS socket (see Kez_Tls_Pump.h).
#include "Kez_Tls_Pump.h"

#include <poll.h>

#include <cerrno>
#include <system_error>

#include "Kez_Network.h"
#include "OS_Extras/Wake_Event.h"

namespace {

using kez_network_detail::FLUSH_BUDGET_BYTES;
using kez_network_detail::FLUSH_PIECE_BYTES;
using kez_network_detail::RECV_BUDGET_BYTES;

// The poll events a TLS call that would block waits for.
short events_for(int32_t wants) {
    if (wants == 0) return 0;
    return wants == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN;
}

// What one round of the pump moved and met.
struct Round {
    int64_t received = 0;
    int64_t sent = 0;
    bool ended = false;
    int32_t receive_error = 0;
    int32_t send_error = 0;
    int32_t read_wants = 0;   // the read that would block waits for this (the library's WANT code)
    int32_t write_wants = 0;  // the same for the write of the pending piece
};

// Reads records into the incoming ring while they are there and it has room, up to the budget.
void receive(Kez_Socket *socket, Round *round) {
    mbedtls_ssl_context *ssl = &socket->ssl->ssl;
    while (round->received < RECV_BUDGET_BYTES) {
        std::span<uint8_t> free_space = kez_network_buffer_get_available_continuous(&socket->incoming_buffer);
        if (free_space.empty()) return;
        const int ret = mbedtls_ssl_read(ssl, free_space.data(), free_space.size());
        if (ret > 0) {
            kez_network_buffer_use(&socket->incoming_buffer, ret);
            round->received += ret;
            continue;
        }
        if (mbedtls_is_would_block(ret)) {
            round->read_wants = ret;
            return;
        }
        round->ended = true;
        round->receive_error = ret == 0 || ret == MBEDTLS_ERR_NET_CONN_RESET ? 0 : ret;
        return;
    }
}

// Writes the outgoing ring in pieces of one record each, as the tick's flush does; a piece that would block stays
// pending and is offered again, the same bytes, by the next round.
void send(Kez_Socket *socket, Kez_Tls_Pump *pump, Round *round) {
    mbedtls_ssl_context *ssl = &socket->ssl->ssl;
    while (round->sent <= FLUSH_BUDGET_BYTES) {
        std::span<const uint8_t> piece =
            kez_network_buffer_peek(&socket->outgoing_buffer, FLUSH_PIECE_BYTES, pump->continuous);
        if (piece.empty()) return;
        const int ret = mbedtls_ssl_write(ssl, piece.data(), piece.size());
        if (ret < 0) {
            if (mbedtls_is_would_block(ret)) {
                round->write_wants = ret;
            } else {
                round->send_error = ret;
            }
            return;
        }
        kez_network_buffer_consume(&socket->outgoing_buffer, ret);
        round->sent += ret;
        if (static_cast<size_t>(ret) < piece.size()) {
            round->write_wants = MBEDTLS_ERR_SSL_WANT_WRITE;
            return;
        }
    }
}

void run_pump(Kez_Socket *socket) {
    Kez_Tls_Pump &pump = *socket->pump;
    const Kez_Network_Buffer &incoming = socket->incoming_buffer;
    const Kez_Network_Buffer &outgoing = socket->outgoing_buffer;
    // After the end or an error nothing more moves: the pump only waits to be stopped.
    bool done = false;
    for (;;) {
        Round round;
        if (!done) {
            receive(socket, &round);
            if (!round.ended) send(socket, &pump, &round);
        }
        const bool progress = round.received > 0 || round.sent > 0 || round.ended || round.send_error != 0;
        bool sleep = false;
        {
            std::lock_guard<std::mutex> guard(pump.lock);
            pump.bytes_received += round.received;
            pump.bytes_sent += round.sent;
            if (round.ended) {
                pump.ended = true;
                pump.receive_error = round.receive_error;
            }
            if (round.send_error != 0) pump.send_error = round.send_error;
            done = done || round.ended || round.send_error != 0;
            if (pump.stopping) return;
            const bool has_room = incoming.length < incoming.capacity;
            const bool can_send = !done && round.write_wants == 0 && outgoing.length > 0;
            const bool can_receive = !done && round.read_wants == 0 && has_room;
            // Checked under the lock the tick takes to wake it, so that nothing the tick does meanwhile is missed.
            if (!can_send && !can_receive) {
                sleep = true;
                pump.waits_for_bytes = !done && round.write_wants == 0;
                pump.waits_for_room = !done && !has_room;
                pump.is_woken = false;
            }
        }
        if (progress) wake_event_signal(pump.tick_wake);
        if (!sleep) continue;

        pollfd polled[2] = {};
        polled[0].fd = pump.pump_wake.get();
        polled[0].events = POLLIN;
        const short socket_events = done ? 0 : static_cast<short>(events_for(round.read_wants) |
                                                                  events_for(round.write_wants));
        polled[1].fd = socket_events != 0 ? socket->handle : -1;
        polled[1].events = socket_events;
        if (::poll(polled, 2, -1) < 0 && errno != EINTR) done = true;
        wake_event_drain(pump.pump_wake);
        std::lock_guard<std::mutex> guard(pump.lock);
        pump.waits_for_bytes = false;
        pump.waits_for_room = false;
    }
}

} // namespace

bool kez_tls_pump_start(Kez_Socket *socket) {
    auto pump = std::make_unique<Kez_Tls_Pump>();
    pump->tick_wake = wake_event_create();
    pump->pump_wake = wake_event_create();
    if (!pump->tick_wake.is_open() || !pump->pump_wake.is_open()) return false;
    pump->continuous.assign(KEZ_NETWORK_CONTINUOUS_BUFFER_SIZE, 0);
    socket->pump = std::move(pump);
    socket->incoming_buffer.lock = &socket->pump->lock;
    socket->outgoing_buffer.lock = &socket->pump->lock;
    // The pump leaves the process's signals to the tick's thread.
    bool started = true;
    start_threads_with_process_signals_blocked([&] {
        try {
            socket->pump->thread = std::thread(run_pump, socket);
        } catch (const std::system_error &) {
            started = false;
        }
    });
    if (!started) {
        socket->incoming_buffer.lock = nullptr;
        socket->outgoing_buffer.lock = nullptr;
        socket->pump.reset();
    }
    return started;
}

void kez_tls_pump_stop(Kez_Socket *socket) {
    if (!socket->pump) return;
    Kez_Tls_Pump &pump = *socket->pump;
    {
        std::lock_guard<std::mutex> guard(pump.lock);
        pump.stopping = true;
    }
    wake_event_signal(pump.pump_wake);
    if (pump.thread.joinable()) pump.thread.join();
    socket->incoming_buffer.lock = nullptr;
    socket->outgoing_buffer.lock = nullptr;
    socket->pump.reset();
}
