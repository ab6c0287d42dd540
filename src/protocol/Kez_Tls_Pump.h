// The pump: one thread per socket that, once the TLS handshake is complete, owns the socket's TLS session and its
// descriptor and moves whole records between the socket and the two byte rings, so that the cipher runs beside the
// tick instead of inside it. It decrypts into the incoming ring and encrypts the outgoing ring in the same 16 KiB
// pieces, records and order as the tick's own flush and receive (Kez_Network.h), and never logs: what it met (bytes
// moved, the peer's end, an error) is handed to the tick, which reports it through kez_network_recv and
// kez_network_flush as before. The tick keeps writing and taking frames in place; only the rings' indices are shared.
//
// Waking. The pump waits with poll on its socket (readable while the incoming ring has room and a read would block,
// writable while a write would block) and on its own wake descriptor; it wakes the tick through `tick_wake` whenever
// it received bytes, freed room in the outgoing ring or met the end. The tick wakes the pump only when the pump waits
// for what the tick just did (bytes to send, room to receive into), so a busy transfer costs no system call per frame.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "OS_Extras/File_Descriptor.h"

struct Kez_Socket;

struct Kez_Tls_Pump {
    std::mutex lock;  // guards the socket's ring indices and every member below but the descriptors and the thread
    File_Descriptor tick_wake;  // written by the pump, drained by the tick
    File_Descriptor pump_wake;  // written by the tick, drained by the pump
    std::thread thread;
    std::vector<uint8_t> continuous;  // the pump's own place for an outgoing piece that wraps

    bool stopping = false;
    bool waits_for_bytes = false;  // the pump sleeps until the outgoing ring holds bytes
    bool waits_for_room = false;   // the pump sleeps until the incoming ring has room
    bool is_woken = false;         // the tick has written `pump_wake` since the pump went to sleep
    int64_t bytes_sent = 0;        // moved since the tick last took the figure
    int64_t bytes_received = 0;
    bool ended = false;            // the peer closed the connection, or a read failed
    int32_t receive_error = 0;     // then, the read's code (0 for the peer closing or resetting the connection)
    int32_t send_error = 0;        // a write failed with this code
};

// Starts the socket's pump thread (the process's asynchronous signals blocked in it); false when it cannot start.
bool kez_tls_pump_start(Kez_Socket *socket);
// Stops and joins the socket's pump and releases it; the rings are single-threaded again.
void kez_tls_pump_stop(Kez_Socket *socket);
