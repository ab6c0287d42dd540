// The transport under every client-server conversation: the process's TLS state, TCP sockets under TLS, and the two
// byte rings of every connected socket. Nothing here knows about messages: the frame layer writes whole frames in
// place at the outgoing ring's write position and takes whole frames out of the incoming ring; the connection layer
// decides when to flush and when to receive.
//
// Everything is non-blocking except the client's TCP connect: an operation that would block simply ends and is tried
// again once the socket is ready (the tick loop waits on it) or on a later pass. Sockets are made non-blocking once,
// when they open; a send or receive that would block costs that one system call.
//
// Byte rings. A ring holds `length` bytes from `cursor` on, wrapping at its capacity; new bytes go at the write
// position (cursor + length) modulo the capacity. The contiguous free space at the write position runs to the end of
// the storage while the held bytes have not wrapped (free bytes before the cursor are not part of it), and up to the
// cursor once they have. The ring never grows, and whenever it empties its cursor returns to 0. A peek that was not
// consumed stays pending with its size: the next peek returns the same bytes with the same length, whatever arrived
// since, so that a TLS write that would block is repeated with exactly the same bytes (the library requires it). A
// piece that wraps around the storage's end is handed out through the socket's 65,536-byte continuous buffer.
//
// Shared rings. Once its handshake is complete a TLS socket may be handed to a pump thread (Kez_Tls_Pump.h), which
// then owns the TLS session and the descriptor: it decrypts into the incoming ring and encrypts from the outgoing
// ring, while the tick writes frames into the one and takes frames from the other as before. Each ring then has one
// producer and one consumer on two threads. A small lock per socket guards only the rings' indices (and the pump's
// flags); the bytes are written outside it into the free space, which only the producer uses, and read outside it
// from the bytes held, which only the consumer uses. A shared ring's cursor never returns to 0 as the consumer
// empties it (that would move the producer's write position under it): the producer moves it back, when it next asks
// for free space and finds the ring empty. A view the consumer peeked stays the consumer's until it consumes it.
//
// TLS. TLS 1.2 is both the lowest and the highest version offered or accepted. The server presents its self-signed
// certificate (ssl_private_key.pem, ssl_certificate.pem in the server folder) and asks for none. The client pins the
// server: on its first completed handshake with a host:port it records the SHA-256 of the server's certificate in
// `known_servers.db` in the per-user application folder; later, a different certificate at that host:port fails the
// handshake before any application byte is sent, with an ERROR line that says how to trust the new one.
//
// known_servers.db: a text data-version file (mode 0600), "dv = 9", then the root "servers" with one CSV line per
// server, "<host>:<port>:<sha256>:" with each string written as "<byte count>:<bytes>", the fingerprint in lower-case
// hexadecimal. Removing a server's line makes the next connection to it trust whatever certificate it presents.
//
// Resumed sessions. The server gives every client that makes a full handshake a session ticket (sealed with keys that
// live only in the server's memory). The client keeps the session of its last completed full handshake with each
// host:port in `tls_sessions.db` beside known_servers.db, and offers it on its next connection there: a server that
// still opens the ticket resumes the session and skips the certificate and its RSA signature. A session is offered
// only to the host:port it was made with, and only while known_servers.db still trusts, for that host:port, the
// certificate the session was made under; a resumed handshake is let through only when the session's certificate is
// that one. A server that does not resume makes a full handshake, with the pin check as always. A damaged, foreign or
// stale saved session only means a full handshake (a WARN line for a file that does not read).
//
// tls_sessions.db: a text data-version file (mode 0600, its temporary file too), "dv = 9", then the root "sessions"
// with one CSV line per server, "<host>:<port>:<sha256>:<session>:" with each string written as "<byte count>:<bytes>":
// the certificate's fingerprint as in known_servers.db and the library's saved form of the session in lower-case
// hexadecimal. It is never logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Network_State.h"
#include "Kez_Tls_Pump.h"
#include "mbedtls/Mbedtls_Bridge.h"

// ---- byte rings --------------------------------------------------------------------------------------------------

constexpr int64_t KEZ_NETWORK_BUFFER_SIZE = 8'388'608;
// The rings of a socket the server has accepted and whose peer has not logged in: room for two whole frames, which
// the handshake and the login need; they grow to KEZ_NETWORK_BUFFER_SIZE once the peer has logged in.
constexpr int64_t KEZ_NETWORK_LOGIN_BUFFER_SIZE = 131'072;
constexpr int64_t KEZ_NETWORK_CONTINUOUS_BUFFER_SIZE = 65'536;

struct Kez_Network_Buffer {
    Kez_Network_Buffer() = default;
    // A moved-from ring is empty and unallocated. A shared ring is never moved.
    Kez_Network_Buffer(Kez_Network_Buffer &&other) noexcept { *this = std::move(other); }
    Kez_Network_Buffer &operator=(Kez_Network_Buffer &&other) noexcept {
        buffer = std::move(other.buffer);
        capacity = std::exchange(other.capacity, 0);
        cursor = std::exchange(other.cursor, 0);
        length = other.length.exchange(0);
        pending_consume = std::exchange(other.pending_consume, 0);
        bytes_added = std::exchange(other.bytes_added, 0);
        bytes_taken = std::exchange(other.bytes_taken, 0);
        lock = std::exchange(other.lock, nullptr);
        return *this;
    }

    std::unique_ptr<uint8_t[]> buffer;  // `capacity` bytes of storage; null when the ring is not allocated
    int64_t capacity = 0;
    int64_t cursor = 0;           // index of the oldest byte held
    std::atomic<int64_t> length = 0;  // number of bytes held
    int64_t pending_consume = 0;  // size of the last peek not yet consumed; 0 when none
    int64_t bytes_added = 0;      // every byte ever counted in (the producer's figure)
    int64_t bytes_taken = 0;      // every byte ever consumed (the consumer's figure)
    // Set while the ring is shared by a producer and a consumer on two threads (see the top of this file).
    std::mutex *lock = nullptr;
};

// An empty ring of that capacity (its storage is not cleared).
Kez_Network_Buffer kez_network_buffer_alloc(int64_t capacity);
// Releases the storage and zeroes every member.
void kez_network_buffer_free(Kez_Network_Buffer *ring);
// Copies the bytes in at the write position, continuing at index 0 past the storage's end. All or nothing: false,
// and nothing written, when fewer than `bytes.size()` bytes are free.
bool kez_network_buffer_write(Kez_Network_Buffer *ring, std::span<const uint8_t> bytes);
// The oldest bytes, not consumed: the pending peek's bytes when one is pending, else min(length, n) bytes, which
// become the pending peek. An empty ring gives an empty view and leaves nothing pending. A piece that wraps is copied
// into `continuous` (more than its size is a caller error: a failed assertion, an empty view). The view lives until
// the ring or `continuous` next changes.
std::span<const uint8_t> kez_network_buffer_peek(Kez_Network_Buffer *ring, int64_t n, std::span<uint8_t> continuous);
// Drops the n oldest bytes of the pending peek (n <= 0 changes nothing; more than is pending is a caller error: a
// failed assertion and no change).
void kez_network_buffer_consume(Kez_Network_Buffer *ring, int64_t n);
// A peek of n bytes consumed whole. Requires that nothing is pending and that n bytes are held (else a failed
// assertion, an empty view and no change).
std::span<const uint8_t> kez_network_buffer_read(Kez_Network_Buffer *ring, int64_t n, std::span<uint8_t> continuous);
// Counts n bytes just written in place at the write position, within the contiguous free space (beyond it is a
// failed assertion and no change).
void kez_network_buffer_use(Kez_Network_Buffer *ring, int64_t n);
// The contiguous free space at the write position, as a view into the ring's storage.
std::span<uint8_t> kez_network_buffer_get_available_continuous(Kez_Network_Buffer *ring);
// Forgets a pending peek without consuming its bytes.
void kez_network_buffer_clear_pending_consume(Kez_Network_Buffer *ring);
// Gives a ring that no pump shares a larger storage of `capacity` bytes: the bytes held move to its start, in order,
// and a pending peek stays pending with the same bytes. Nothing for a capacity not above the current one or a shared
// ring (a failed assertion).
void kez_network_buffer_grow(Kez_Network_Buffer *ring, int64_t capacity);

// ---- the process's TLS state -------------------------------------------------------------------------------------

// Personalisation texts of the random generator and the TLS host names of the two roles (fixed 10-character texts).
constexpr std::string_view KEZ_NETWORK_SERVER_LABEL = "kez_server";
constexpr std::string_view KEZ_NETWORK_CLIENT_LABEL = "kez_client";
constexpr const char *KEZ_SSL_SERVER_HOST_NAME = "kez-server";
constexpr const char *KEZ_SSL_CLIENT_HOST_NAME = "kez-client";

enum class Kez_Network_Role : uint8_t { SERVER = 0, CLIENT = 1 };

// Sets up the TLS state of one role: the server role when both paths are given (reads and parses the private key and
// the certificate), the client role when both are empty; one path alone is a caller error (a failed assertion,
// false). A role already set up returns true at once and changes nothing. Every failure logs ERROR "Network failed to
// initialize (error: %), aborting." with the failing step's text, releases what this call set up and returns false;
// the next call tries again. Also makes writes to a closed peer report an error instead of raising SIGPIPE.
bool kez_network_init(Kez_Network *network, std::string_view personalisation_label, std::string_view private_key_path,
                      std::string_view certificate_path);

// Releases the server role's configuration, key and certificate and the random generator, so that a new process can
// take over (a restart); both roles must be set up again before further use.
void kez_network_deinit(Kez_Network *network);

// ---- sockets -----------------------------------------------------------------------------------------------------


enum class Kez_Socket_Type : uint8_t { RAW = 0, SSL = 1 };

// The TLS state of one socket. It lives apart from the socket so that the socket can move: the library keeps
// pointers to it.
struct Kez_Ssl_Context {
    Kez_Ssl_Context();
    ~Kez_Ssl_Context();
    Kez_Ssl_Context(const Kez_Ssl_Context &) = delete;
    Kez_Ssl_Context &operator=(const Kez_Ssl_Context &) = delete;

    mbedtls_ssl_context ssl;
    mbedtls_net_context transport;  // the socket's descriptor, as the library's send and receive use it
    Kez_Network_Role role = Kez_Network_Role::SERVER;
    // Client: the server's certificate check (see the top of this file).
    std::string server_host;
    std::string server_port;
    bool is_server_checked = false;         // the pin check ran and let the certificate through
    std::string fingerprint_to_record;      // a first-seen fingerprint, recorded when the handshake completes
    std::string certificate_fingerprint;    // the fingerprint the pin check let through
    std::string offered_fingerprint;        // a saved session was offered, made under this pinned certificate
    bool is_handshake_checked = false;      // the completed handshake was let through (and its session kept)
};

// An allocator that leaves a vector's new elements uninitialised: a byte buffer that is always written before it is
// read then takes no memory for the pages it never uses.
template <class T>
struct Kez_Uninitialised_Allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Kez_Uninitialised_Allocator<U>;
    };
    Kez_Uninitialised_Allocator() = default;
    template <class U>
    Kez_Uninitialised_Allocator(const Kez_Uninitialised_Allocator<U> &) noexcept {}
    template <class U>
    void construct(U *element) noexcept {
        ::new (static_cast<void *>(element)) U;
    }
    template <class U, class... Args>
    void construct(U *element, Args &&...args) {
        ::new (static_cast<void *>(element)) U(std::forward<Args>(args)...);
    }
};
using Kez_Byte_Buffer = std::vector<uint8_t, Kez_Uninitialised_Allocator<uint8_t>>;

// One TCP socket. Default: RAW, closed (handle -1), every other member empty. Connected and accepted sockets own
// their rings and continuous buffer; the listening socket has none. A socket closes itself when it ends; moving it
// moves the open descriptor with it (a pump is stopped first: its thread works on the socket where it is).
struct Kez_Socket {
    Kez_Socket() = default;
    ~Kez_Socket();
    Kez_Socket(Kez_Socket &&other) noexcept;
    Kez_Socket &operator=(Kez_Socket &&other) noexcept;

    Kez_Socket_Type type = Kez_Socket_Type::RAW;
    int32_t handle = -1;                   // the TCP descriptor; -1 when closed
    std::unique_ptr<Kez_Ssl_Context> ssl;  // used when `type` is SSL
    std::string host;  // connect: the host as passed, IPv6 brackets dropped; accept: the peer's address as text
    std::string port;  // listen and connect: the port text; empty on accepted sockets
    Kez_Network_Buffer outgoing_buffer;    // bytes waiting to be sent
    Kez_Network_Buffer incoming_buffer;    // bytes received and not yet taken
    Kez_Byte_Buffer continuous_buffer;
    // Set while a pump thread owns the TLS session and the descriptor (kez_network_start_pump).
    std::unique_ptr<Kez_Tls_Pump> pump;
};

struct Kez_Listen_Result {
    Kez_Socket socket;
    int32_t error = 0;  // 0, the library's code, or -1 when SO_REUSEADDR could not be set
};
// A non-blocking listening socket on "::" (use_ipv6) or "0.0.0.0" at the port, or on `bind_address` alone when one
// is given, with address reuse and the longest queue of pending connections the system allows (the library's own
// queue of 10 refused a burst of connections before the server could take them); on failure the socket is closed. ERROR "Failed to set socket option SO_REUSEADDR: %"
// is the only line logged here.
Kez_Listen_Result kez_network_listen(std::string_view port, bool use_ipv6, std::string_view bind_address = {});

// The client: sets up the client role (kez_network_init) and opens a TCP connection to host and port (blocking until
// it is made or has failed; a host in brackets, "[::1]", loses them), non-blocking from then on, with its rings and,
// with_ssl, its TLS context and the pin check. A failure logs DEBUG "Couldn't connect to %:%: %" with the host as
// passed and returns false with the socket closed.
bool kez_network_connect(Kez_Socket *socket, std::string_view host, std::string_view port, bool with_ssl);

struct Kez_Ssl_Setup_Result {
    int32_t error = 0;               // 0, or the library's code of the step that failed
    bool host_name_failed = false;   // the failing step was setting the host name (else the context's set-up)
};
// Gives an open socket its TLS context from `network`'s configuration of the role, the role's fixed host name and the
// socket's descriptor with the library's plain send and receive as transport, without the delay of small writes
// (TCP_NODELAY); makes the socket SSL. The client role
// also installs the server's certificate check and offers the session saved for the socket's host:port, if any. On
// failure the socket keeps no TLS context.
Kez_Ssl_Setup_Result kez_network_setup_ssl(Kez_Network *network, Kez_Socket *socket, Kez_Network_Role role);

// One step of the TLS handshake: 0 once it is complete (and always for a RAW socket), a would-block code while it
// needs more traffic (mbedtls_is_would_block), any other negative code on failure. When a client's handshake
// completes with a server seen for the first time, its fingerprint is recorded in known_servers.db; when a client's
// full handshake completes, its session is saved in tls_sessions.db (a resumed one is already there).
int32_t kez_network_handshake(Kez_Socket *socket);

struct Kez_Recv_Result {
    bool disconnected = false;
    int32_t bytes_received = 0;
    bool would_block = false;  // the socket had nothing more to give
};
// Reads into the incoming ring, straight into its contiguous free space: a plain socket in one read, a TLS socket
// record after record while records are there, up to 256 KiB in one call. A full ring reads nothing. The peer closing
// or resetting the connection disconnects quietly; any other error but would-block logs ERROR
// "[net] Error receiving data: %" and disconnects. A call that has read bytes reports them without the end that
// follows them, which the next call meets. On a pumped socket it reads nothing itself: it reports what the pump has
// received since the last call (would-block set), then, once those are reported, the end or error the pump met.
Kez_Recv_Result kez_network_recv(Kez_Socket *socket);

struct Kez_Flush_Result {
    int64_t bytes_sent = 0;
    int32_t error = 0;         // 0, or the write's error code (would-block is not an error)
    bool would_block = false;  // the socket took less than it was offered
};
// Writes the outgoing ring in pieces of at most 16 KiB (one TLS record each), starting no new piece after 65,535 bytes
// were sent, and stops at the first piece not written whole. A piece not written stays pending and is offered again,
// the same bytes, by the next flush. Logs nothing. On a pumped socket it writes nothing itself: it reports what the
// pump has sent since the last call (would-block set) and the error of a write the pump failed.
Kez_Flush_Result kez_network_flush(Kez_Socket *socket);

// Hands a TLS socket whose handshake is complete to a pump thread of its own (Kez_Tls_Pump.h); false, and nothing
// changed, for a socket that is not TLS, is closed, has no rings or is pumped already, or when the thread cannot
// start. The pump runs until the socket closes or moves.
bool kez_network_start_pump(Kez_Socket *socket);
// Stops and joins the socket's pump, if any: the tick then moves its bytes itself again, from where the pump left
// them (a pending piece of the outgoing ring is offered again first).
void kez_network_stop_pump(Kez_Socket *socket);
bool kez_network_is_pumped(const Kez_Socket &socket);
// The descriptor the tick waits on for a pumped socket (readable when the pump received bytes, freed room in the
// outgoing ring or met the end); -1 for a socket that is not pumped.
int kez_network_pump_wake_handle(const Kez_Socket &socket);
// The tick tells the pump that it wrote outgoing bytes or took incoming ones; nothing for a socket that is not
// pumped, and no system call unless the pump waits for just that.
void kez_network_wake_pump(Kez_Socket *socket);

// Releases everything the socket holds (no TLS close notification is sent), after stopping its pump; every member but
// `type` returns to its default. Closing a closed socket does nothing.
void kez_network_close(Kez_Socket *socket);

// Gives the socket its two rings of `ring_capacity` bytes (at least KEZ_NETWORK_MESSAGE_MAX_SIZE) and a continuous
// buffer of 65,536 bytes; none of them is cleared, so a page costs memory only once bytes pass through it.
void kez_network_allocate_buffers(Kez_Socket *socket, int64_t ring_capacity = KEZ_NETWORK_BUFFER_SIZE);

namespace kez_network_detail {
// A flush writes pieces of at most FLUSH_PIECE_BYTES, and starts no new piece once it has sent more than
// FLUSH_BUDGET_BYTES, so that a busy connection cannot hold the tick. Under TLS each piece is one record: the largest
// a record holds, since every record costs its peer reads and a decryption of its own (pieces of 1,400 bytes held
// transfers to a fraction of the link's speed).
constexpr int64_t FLUSH_PIECE_BYTES = 16'384;
constexpr int64_t FLUSH_BUDGET_BYTES = 65'535;
// The most a receive takes in one call (a little more when the last record read passes it).
constexpr int64_t RECV_BUDGET_BYTES = 262'144;
// The library's view of a socket handle, for its calls on an open socket (the server's accept among them).
mbedtls_net_context net_context_of(int32_t handle);
} // namespace kez_network_detail

// "host:port", or the host alone when the port is empty.
std::string kez_socket_tprint(const Kez_Socket &socket);

bool kez_network_has_incoming_bytes(const Kez_Socket &socket);
bool kez_network_has_outgoing_bytes(const Kez_Socket &socket);
bool kez_socket_is_valid(const Kez_Socket &socket);

// A port from 1024 to 65535; the text form must be a whole decimal number with nothing left over.
bool kez_is_valid_port(int64_t port);
bool kez_is_valid_port(std::string_view port);

// ---- known servers ---------------------------------------------------------------------------------------------

constexpr std::string_view KEZ_KNOWN_SERVERS_FILE_NAME = "known_servers.db";

struct Kez_Known_Server {
    std::string host;
    std::string port;
    std::string sha256;  // the certificate's SHA-256, lower-case hexadecimal

    friend bool operator==(const Kez_Known_Server &, const Kez_Known_Server &) = default;
};
DV_RECORD(Kez_Known_Server, DV_MEMBER(host, "dv"), DV_MEMBER(port, "dv"), DV_MEMBER(sha256, "dv"));

// The servers of a known_servers.db file's whole text (header included); false, with no servers, when the text is not
// a file of the current data version in the form above, or holds anything but exactly what its servers write.
bool kez_known_servers_parse(std::string_view file_text, std::vector<Kez_Known_Server> *servers);

// The SHA-256 of a certificate's DER bytes, in lower-case hexadecimal: the fingerprint known_servers.db records.
std::string kez_certificate_fingerprint_tprint(const mbedtls_x509_crt &certificate);

// ---- saved sessions ----------------------------------------------------------------------------------------------

constexpr std::string_view KEZ_TLS_SESSIONS_FILE_NAME = "tls_sessions.db";
// How long a session ticket opens, and how often the server replaces the keys that seal new ones.
constexpr uint32_t KEZ_SESSION_TICKET_SECONDS = 12 * 3600;
// The longest saved session read back (in hexadecimal); a longer one is damage.
constexpr size_t KEZ_SAVED_SESSION_MAX_HEX = 65'536;

struct Kez_Saved_Session {
    std::string host;
    std::string port;
    std::string sha256;   // the pinned certificate the session was made under
    std::string session;  // mbedtls_ssl_session_save's bytes, lower-case hexadecimal

    friend bool operator==(const Kez_Saved_Session &, const Kez_Saved_Session &) = default;
};
DV_RECORD(Kez_Saved_Session, DV_MEMBER(host, "dv"), DV_MEMBER(port, "dv"), DV_MEMBER(sha256, "dv"),
          DV_MEMBER(session, "dv"));

// The sessions of a tls_sessions.db file's whole text (header included); false when the text is not a file of the
// current data version in the form above.
bool kez_saved_sessions_parse(std::string_view file_text, std::vector<Kez_Saved_Session> *sessions);
