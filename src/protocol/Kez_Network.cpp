// Byte rings, the process's TLS state, sockets and the client's check of the server it talks to (see Kez_Network.h).
#include "Kez_Network.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "File_Journal/Durable_File.h"
#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Kez_Tls_Pump.h"
#include "OS_Extras/Wake_Event.h"
#include "Runtime/Ascii.h"
#include "Runtime/Log.h"
#include "Ssl_Certificate/Ssl_Certificate.h"

namespace {

constexpr int64_t LOWEST_PORT = 1024;
constexpr int64_t HIGHEST_PORT = 65535;

// What the verify callback answers to refuse a server: not a verification verdict (which an optional check would set
// aside) but a failure of the check itself, which always ends the handshake.
constexpr int SERVER_REFUSED = MBEDTLS_ERR_X509_FATAL_ERROR;

// The result of a send or receive that failed with the system's error `error`, in the library's codes.
int socket_error_code(int error, int would_block_code, int failed_code) {
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return would_block_code;
    if (error == EPIPE || error == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return failed_code;
}

// The transport of every socket: the library's plain send and receive but for one thing. Those ask the system, with a
// fcntl, whether the socket is non-blocking after every call that would block; these sockets are made non-blocking
// once, when they open, so the error alone tells. A peer that went away is reported, never signalled.
int socket_send(void *transport, const unsigned char *bytes, size_t length) {
    int fd = static_cast<mbedtls_net_context *>(transport)->fd;
    if (fd < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    return socket_error_code(errno, MBEDTLS_ERR_SSL_WANT_WRITE, MBEDTLS_ERR_NET_SEND_FAILED);
}

int socket_recv(void *transport, unsigned char *bytes, size_t length) {
    int fd = static_cast<mbedtls_net_context *>(transport)->fd;
    if (fd < 0) return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    ssize_t received = ::recv(fd, bytes, length, 0);
    if (received >= 0) return static_cast<int>(received);
    return socket_error_code(errno, MBEDTLS_ERR_SSL_WANT_READ, MBEDTLS_ERR_NET_RECV_FAILED);
}

} // namespace

mbedtls_net_context kez_network_detail::net_context_of(int32_t handle) {
    mbedtls_net_context net;
    net.fd = handle;
    return net;
}

using kez_network_detail::FLUSH_BUDGET_BYTES;
using kez_network_detail::FLUSH_PIECE_BYTES;
using kez_network_detail::net_context_of;
using kez_network_detail::RECV_BUDGET_BYTES;

// Asks for the longest queue of pending connections (the system's limit applies).
constexpr int LISTEN_BACKLOG = 65'535;

// ---- byte rings --------------------------------------------------------------------------------------------------

namespace {

// Holds a shared ring's lock for a scope; a ring that is not shared needs none.
class Ring_Guard {
public:
    explicit Ring_Guard(const Kez_Network_Buffer *ring) : lock_(ring->lock) {
        if (lock_) lock_->lock();
    }
    ~Ring_Guard() {
        if (lock_) lock_->unlock();
    }
    Ring_Guard(const Ring_Guard &) = delete;
    Ring_Guard &operator=(const Ring_Guard &) = delete;

private:
    std::mutex *lock_;
};

// The contiguous free space at the write position (the caller holds the lock of a shared ring).
std::span<uint8_t> free_space(Kez_Network_Buffer *ring) {
    const int64_t length = ring->length;
    const int64_t end = ring->cursor + length;
    if (end < ring->capacity)
        return {ring->buffer.get() + end, static_cast<size_t>(ring->capacity - end)};
    return {ring->buffer.get() + (end - ring->capacity), static_cast<size_t>(ring->capacity - length)};
}

// The producer of a shared ring moves an empty ring's cursor back to 0 before it writes (the caller holds the lock).
void rewind_if_empty(Kez_Network_Buffer *ring) {
    if (ring->lock && ring->length == 0 && ring->pending_consume == 0) ring->cursor = 0;
}

} // namespace

Kez_Network_Buffer kez_network_buffer_alloc(int64_t capacity) {
    Kez_Network_Buffer ring;
    ring.buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(capacity));
    ring.capacity = capacity;
    return ring;
}

void kez_network_buffer_free(Kez_Network_Buffer *ring) { *ring = Kez_Network_Buffer(); }

void kez_network_buffer_grow(Kez_Network_Buffer *ring, int64_t capacity) {
    if (capacity <= ring->capacity) return;
    if (ring->lock) {
        assert_and_break(false, "Growing a ring a pump shares");
        return;
    }
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(capacity));
    const int64_t length = ring->length;
    const int64_t first = std::min(length, ring->capacity - ring->cursor);
    if (first > 0) std::memcpy(grown.get(), ring->buffer.get() + ring->cursor, static_cast<size_t>(first));
    if (length > first) std::memcpy(grown.get() + first, ring->buffer.get(), static_cast<size_t>(length - first));
    ring->buffer = std::move(grown);
    ring->capacity = capacity;
    ring->cursor = 0;
}

bool kez_network_buffer_write(Kez_Network_Buffer *ring, std::span<const uint8_t> bytes) {
    const int64_t count = static_cast<int64_t>(bytes.size());
    int64_t position = 0;
    {
        Ring_Guard guard(ring);
        if (ring->capacity - ring->length < count) return false;
        if (count == 0) return true;
        rewind_if_empty(ring);
        position = (ring->cursor + ring->length) % ring->capacity;
    }
    const int64_t first = std::min(count, ring->capacity - position);
    std::memcpy(ring->buffer.get() + position, bytes.data(), static_cast<size_t>(first));
    std::memcpy(ring->buffer.get(), bytes.data() + first, static_cast<size_t>(count - first));
    Ring_Guard guard(ring);
    ring->length += count;
    ring->bytes_added += count;
    return true;
}

std::span<const uint8_t> kez_network_buffer_peek(Kez_Network_Buffer *ring, int64_t n, std::span<uint8_t> continuous) {
    int64_t size = 0;
    int64_t cursor = 0;
    {
        Ring_Guard guard(ring);
        const int64_t length = ring->length;
        if (length == 0) return {};
        size = ring->pending_consume > 0 ? ring->pending_consume : std::clamp<int64_t>(n, 0, length);
        cursor = ring->cursor;
        if (size > ring->capacity - cursor && size > static_cast<int64_t>(continuous.size())) {
            assert_and_break(false, "A peek of % bytes that wraps does not fit a continuous buffer of % bytes", size,
                             continuous.size());
            return {};
        }
        ring->pending_consume = size;
    }
    // The bytes held are the consumer's: they are read outside the lock.
    const int64_t until_end = ring->capacity - cursor;
    if (size <= until_end) return {ring->buffer.get() + cursor, static_cast<size_t>(size)};
    std::memcpy(continuous.data(), ring->buffer.get() + cursor, static_cast<size_t>(until_end));
    std::memcpy(continuous.data() + until_end, ring->buffer.get(), static_cast<size_t>(size - until_end));
    return continuous.first(static_cast<size_t>(size));
}

void kez_network_buffer_consume(Kez_Network_Buffer *ring, int64_t n) {
    if (n <= 0) return;
    Ring_Guard guard(ring);
    if (n > ring->pending_consume) {
        assert_and_break(false, "Consuming % bytes of a peek of %", n, ring->pending_consume);
        return;
    }
    ring->pending_consume -= n;
    ring->length -= n;
    ring->bytes_taken += n;
    // A shared ring is rewound by its producer (rewind_if_empty), never under it.
    ring->cursor = ring->length == 0 && !ring->lock ? 0 : (ring->cursor + n) % ring->capacity;
}

std::span<const uint8_t> kez_network_buffer_read(Kez_Network_Buffer *ring, int64_t n, std::span<uint8_t> continuous) {
    if (ring->pending_consume != 0 || n < 0 || n > ring->length) {
        assert_and_break(false, "Reading % bytes of a ring holding % with % pending", n, ring->length.load(),
                         ring->pending_consume);
        return {};
    }
    std::span<const uint8_t> view = kez_network_buffer_peek(ring, n, continuous);
    kez_network_buffer_consume(ring, static_cast<int64_t>(view.size()));
    return view;
}

void kez_network_buffer_use(Kez_Network_Buffer *ring, int64_t n) {
    Ring_Guard guard(ring);
    const int64_t available = static_cast<int64_t>(free_space(ring).size());
    if (n < 0 || n > available) {
        assert_and_break(false, "Using % bytes of % contiguous free bytes", n, available);
        return;
    }
    ring->length += n;
    ring->bytes_added += n;
}

std::span<uint8_t> kez_network_buffer_get_available_continuous(Kez_Network_Buffer *ring) {
    Ring_Guard guard(ring);
    rewind_if_empty(ring);
    return free_space(ring);
}

void kez_network_buffer_clear_pending_consume(Kez_Network_Buffer *ring) {
    Ring_Guard guard(ring);
    ring->pending_consume = 0;
}

// ---- known servers -----------------------------------------------------------------------------------------------

namespace {

std::string known_servers_path() { return kez_app_data_path_talloc(KEZ_KNOWN_SERVERS_FILE_NAME); }

void write_known_servers(String_Builder &sb, const std::vector<Kez_Known_Server> &servers) {
    write_text<true>(sb, servers, "servers", 0);
}

// Reads known_servers.db; a missing file is an empty list. False (after a log line) when the file cannot be read or
// is not what this program writes: no server can then be checked. A damaged file is never read as the lines it still
// holds, nor an emptied one as an empty list: a pinned certificate left out would let any certificate in as a first
// contact.
bool load_known_servers(const std::string &path, std::vector<Kez_Known_Server> *servers) {
    servers->clear();
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;
    if (file.buffer.empty() && file.dv != 0) return true;
    if (!kez_dv_header_is_valid(file, path) || file.dv != KEZ_DATA_VERSION || file.dv_type != Dv_Type::TEXT) {
        kez_log(Kez_Log_Level::ERROR, "Failed to load %", path);
        return false;
    }
    int64_t offset = file.offset;
    const bool decoded = read_text<true>(file.buffer, offset, *servers);
    if (!kez_dv_text_is_whole(file, path, decoded, [&](String_Builder &sb) { write_known_servers(sb, *servers); })) {
        servers->clear();
        kez_log(Kez_Log_Level::ERROR, "Failed to load %", path);
        return false;
    }
    return true;
}

const Kez_Known_Server *find_known_server(const std::vector<Kez_Known_Server> &servers, std::string_view host,
                                          std::string_view port) {
    for (const Kez_Known_Server &server : servers)
        if (ascii_equal_nocase(server.host, host) && server.port == port) return &server;
    return nullptr;
}

// Adds the fingerprint seen on a first connection; an entry written meanwhile by another run is kept.
void record_known_server(Kez_Ssl_Context *context) {
    std::string path = known_servers_path();
    std::vector<Kez_Known_Server> servers;
    if (!load_known_servers(path, &servers)) return;
    if (find_known_server(servers, context->server_host, context->server_port)) return;
    servers.push_back({context->server_host, context->server_port, context->fingerprint_to_record});
    bool saved = kez_write_dv_text(
        path, [&](String_Builder &sb) { write_known_servers(sb, servers); }, KEZ_FILE_MODE_SECRET);
    if (saved)
        kez_log_progress(Kez_Log_Level::INFO, "Recorded the certificate of the server at %:% (SHA-256 %) in %",
                         context->server_host, context->server_port, context->fingerprint_to_record, path);
}

// The client's per-connection verify callback. The library's own verdict (a self-signed certificate, a host name
// that is not the certificate's) is set aside: the server is trusted by the certificate it presented before.
int verify_server_certificate(void *data, mbedtls_x509_crt *certificate, int depth, uint32_t *flags) {
    *flags = 0;
    if (depth != 0) return 0;
    auto *context = static_cast<Kez_Ssl_Context *>(data);
    std::string fingerprint = kez_certificate_fingerprint_tprint(*certificate);
    std::string path = known_servers_path();
    std::vector<Kez_Known_Server> servers;
    if (!load_known_servers(path, &servers)) return SERVER_REFUSED;
    const Kez_Known_Server *known = find_known_server(servers, context->server_host, context->server_port);
    if (!known) {
        context->fingerprint_to_record = fingerprint;
    } else if (!ascii_equal_nocase(known->sha256, fingerprint)) {
        kez_log(Kez_Log_Level::ERROR,
                "The server at %:% presented a certificate (SHA-256 %) that differs from the one trusted before "
                "(SHA-256 %); not connecting. If the server's certificate was replaced on purpose, remove the line "
                "for %:% from % (and lower the count on its \"servers = \" line by one) and connect again.",
                context->server_host, context->server_port, fingerprint, known->sha256, context->server_host,
                context->server_port, path);
        return SERVER_REFUSED;
    }
    context->is_server_checked = true;
    context->certificate_fingerprint = fingerprint;
    return 0;
}

// ---- saved sessions ----------------------------------------------------------------------------------------------

std::string tls_sessions_path() { return kez_app_data_path_talloc(KEZ_TLS_SESSIONS_FILE_NAME); }

std::string hex_tprint(std::span<const unsigned char> bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    for (unsigned char byte : bytes) {
        text.push_back("0123456789abcdef"[byte >> 4]);
        text.push_back("0123456789abcdef"[byte & 0xf]);
    }
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes of lower-case hexadecimal; false for anything else.
bool hex_parse(std::string_view text, std::vector<unsigned char> *bytes) {
    if (text.size() % 2 != 0) return false;
    bytes->resize(text.size() / 2);
    for (size_t i = 0; i < bytes->size(); i++) {
        int high = hex_digit(text[2 * i]);
        int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        (*bytes)[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

// Reads tls_sessions.db; a missing file is an empty list. A file that does not read is an empty list too, after a
// WARN: it costs a full handshake, and the next save replaces it.
std::vector<Kez_Saved_Session> load_saved_sessions(const std::string &path) {
    std::vector<Kez_Saved_Session> sessions;
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true, 16 * KEZ_SAVED_SESSION_MAX_HEX);
    if (!file.success || file.buffer.empty()) return sessions;
    if (!kez_saved_sessions_parse(file.buffer, &sessions)) {
        kez_log(Kez_Log_Level::WARN, "Ignoring the saved TLS sessions in %, which do not read; the next connection "
                                     "makes a full handshake", path);
        sessions.clear();
    }
    return sessions;
}

Kez_Saved_Session *find_saved_session(std::vector<Kez_Saved_Session> &sessions, std::string_view host,
                                      std::string_view port) {
    for (Kez_Saved_Session &session : sessions)
        if (ascii_equal_nocase(session.host, host) && session.port == port) return &session;
    return nullptr;
}

// Offers the session saved for the context's host:port, when known_servers.db still trusts the certificate it was
// made under. Anything that does not fit is passed over: the handshake is then a full one.
void offer_saved_session(Kez_Ssl_Context *context) {
#if !defined(MBEDTLS_SSL_KEEP_PEER_CERTIFICATE)
    // A resumed session could not show the certificate it was made under, so none is offered.
    return;
#endif
    std::vector<Kez_Saved_Session> sessions = load_saved_sessions(tls_sessions_path());
    const Kez_Saved_Session *saved = find_saved_session(sessions, context->server_host, context->server_port);
    if (!saved || saved->session.size() > KEZ_SAVED_SESSION_MAX_HEX) return;
    std::vector<Kez_Known_Server> servers;
    if (!load_known_servers(known_servers_path(), &servers)) return;
    const Kez_Known_Server *known = find_known_server(servers, context->server_host, context->server_port);
    if (!known || !ascii_equal_nocase(known->sha256, saved->sha256)) return;
    std::vector<unsigned char> bytes;
    if (!hex_parse(saved->session, &bytes)) return;
    mbedtls_ssl_session session;
    mbedtls_ssl_session_init(&session);
    int ret = mbedtls_ssl_session_load(&session, bytes.data(), bytes.size());
    if (ret == 0) ret = mbedtls_ssl_set_session(&context->ssl, &session);
    mbedtls_ssl_session_free(&session);
    mbedtls_platform_zeroize(bytes.data(), bytes.size());
    if (ret != 0) {
        kez_log(Kez_Log_Level::DEBUG, "The saved TLS session for %:% was not offered: %", context->server_host,
                context->server_port, mbedtls_error_tprint(ret));
        return;
    }
    context->offered_fingerprint = known->sha256;
}

// Keeps the session of a completed full handshake for the next connection to the same host:port.
void save_session(Kez_Ssl_Context *context) {
    mbedtls_ssl_session session;
    mbedtls_ssl_session_init(&session);
    std::vector<unsigned char> bytes;
    int ret = mbedtls_ssl_get_session(&context->ssl, &session);
    if (ret == 0) {
        size_t length = 0;
        ret = mbedtls_ssl_session_save(&session, nullptr, 0, &length);
        if (ret == MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL && 2 * length <= KEZ_SAVED_SESSION_MAX_HEX) {
            bytes.resize(length);
            ret = mbedtls_ssl_session_save(&session, bytes.data(), bytes.size(), &length);
        } else if (ret == MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL) {
            ret = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
        }
    }
    mbedtls_ssl_session_free(&session);
    if (ret != 0) {
        kez_log(Kez_Log_Level::DEBUG, "The TLS session with %:% was not saved: %", context->server_host,
                context->server_port, mbedtls_error_tprint(ret));
        return;
    }
    std::string path = tls_sessions_path();
    std::vector<Kez_Saved_Session> sessions = load_saved_sessions(path);
    Kez_Saved_Session entry = {context->server_host, context->server_port, context->certificate_fingerprint,
                               hex_tprint(bytes)};
    mbedtls_platform_zeroize(bytes.data(), bytes.size());
    if (Kez_Saved_Session *saved = find_saved_session(sessions, context->server_host, context->server_port))
        *saved = std::move(entry);
    else
        sessions.push_back(std::move(entry));
    kez_write_dv_text(
        path, [&](String_Builder &sb) { write_text<true>(sb, sessions, "sessions", 0); }, KEZ_FILE_MODE_SECRET);
    for (Kez_Saved_Session &saved : sessions) mbedtls_platform_zeroize(saved.session.data(), saved.session.size());
}

} // namespace

bool kez_saved_sessions_parse(std::string_view file_text, std::vector<Kez_Saved_Session> *sessions) {
    sessions->clear();
    int64_t offset = 0;
    Dv_Header header = read_dv(file_text, offset);
    if (header.dv != KEZ_DATA_VERSION || header.dv_type != Dv_Type::TEXT) return false;
    return read_text<true>(file_text, offset, *sessions);
}

bool kez_known_servers_parse(std::string_view file_text, std::vector<Kez_Known_Server> *servers) {
    servers->clear();
    int64_t offset = 0;
    Dv_Header header = read_dv(file_text, offset);
    if (header.dv != KEZ_DATA_VERSION || header.dv_type != Dv_Type::TEXT) return false;
    const std::string_view body = file_text.substr(static_cast<size_t>(offset));
    // Whole or nothing: the body must be exactly what the servers read from it write.
    String_Builder sb;
    if (read_text<true>(file_text, offset, *servers)) write_known_servers(sb, *servers);
    if (sb.view().empty() || sb.view() != body) {
        servers->clear();
        return false;
    }
    return true;
}

std::string kez_certificate_fingerprint_tprint(const mbedtls_x509_crt &certificate) {
    unsigned char digest[32] = {};
    mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), certificate.raw.p, certificate.raw.len, digest);
    return hex_tprint(digest);
}

// ---- the process's TLS state -------------------------------------------------------------------------------------

namespace {

// Each step returns the text of its failure, empty on success.
std::string seed_random(Kez_Network *network, std::string_view label) {
    int ret = mbedtls_ctr_drbg_seed(&network->ctr_drbg, mbedtls_entropy_func, &network->entropy,
                                    reinterpret_cast<const unsigned char *>(label.data()), label.size());
    return ret == 0 ? std::string() : mbedtls_error_tprint(ret);
}

std::string set_up_server(Kez_Network *network, std::string_view key_path, std::string_view certificate_path) {
    Mbedtls_Wiped_String key_file;
    std::string certificate_file;
    if (durable_file::read_whole(key_path, key_file.bytes, SSL_PEM_FILE_READ_LIMIT) != durable_file::Status::OK)
        return tprint("Couldn't read %, maybe some other process is blocking access to it?", key_path);
    if (durable_file::read_whole(certificate_path, certificate_file, SSL_PEM_FILE_READ_LIMIT) != durable_file::Status::OK)
        return tprint("Couldn't read %, maybe some other process is blocking access to it?", certificate_path);

    // PEM parsing needs the zero byte that ends the text.
    key_file.bytes.push_back('\0');
    int ret = mbedtls_bridge_pk_parse_key(&network->ssl_private_key,
                                          reinterpret_cast<const unsigned char *>(key_file.bytes.data()),
                                          key_file.bytes.size(), nullptr, 0, mbedtls_ctr_drbg_random,
                                          &network->ctr_drbg);
    if (ret != 0)
        return tprint("Invalid ssl private key read from %: %. If you have your own ssl private key and certificate "
                      "that you'd like to use, please make sure to copy them to the server folder. If you delete the "
                      "current files Kez will create them for you.",
                      key_path, mbedtls_error_tprint(ret));
    certificate_file.push_back('\0');
    ret = mbedtls_x509_crt_parse(&network->ssl_certificate,
                                 reinterpret_cast<const unsigned char *>(certificate_file.data()),
                                 certificate_file.size());
    if (ret < 0)
        return tprint("Invalid ssl certificate read from %: %. If you have your own ssl private key and certificate "
                      "that you'd like to use, please make sure to copy them to the server folder. If you delete the "
                      "current files Kez will create them for you.",
                      certificate_path, mbedtls_error_tprint(ret));

    ret = mbedtls_ssl_config_defaults(&network->ssl_config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) return mbedtls_error_tprint(ret);
    mbedtls_bridge_ssl_conf_tls12_only(&network->ssl_config);
    mbedtls_ssl_conf_rng(&network->ssl_config, mbedtls_ctr_drbg_random, &network->ctr_drbg);
    ret = mbedtls_ssl_conf_own_cert(&network->ssl_config, &network->ssl_certificate, &network->ssl_private_key);
    if (ret != 0)
        return tprint("Failed to apply current ssl private key and certificate to ssl config (error: %). Please "
                      "create make sure you have the correct ssl private key and certificate.",
                      mbedtls_error_tprint(ret));
    // Session tickets let a returning client skip the certificate and the RSA signature. The library's ticket context
    // makes its keys from the random generator and replaces them as they age; it locks itself for its callbacks.
    ret = mbedtls_ssl_ticket_setup(&network->session_tickets, mbedtls_ctr_drbg_random, &network->ctr_drbg,
                                   MBEDTLS_CIPHER_AES_256_GCM, KEZ_SESSION_TICKET_SECONDS);
    if (ret != 0) return mbedtls_error_tprint(ret);
    mbedtls_ssl_conf_session_tickets_cb(&network->ssl_config, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse,
                                        &network->session_tickets);
    return {};
}

std::string set_up_client(Kez_Network *network) {
    int ret = mbedtls_ssl_config_defaults(&network->ssl_client_config, MBEDTLS_SSL_IS_CLIENT,
                                          MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) return mbedtls_error_tprint(ret);
    mbedtls_bridge_ssl_conf_tls12_only(&network->ssl_client_config);
    // Verification runs so that each connection's callback sees the server's certificate; its verdict is the pin
    // check's (verify_server_certificate), not the library's.
    mbedtls_ssl_conf_authmode(&network->ssl_client_config, MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_rng(&network->ssl_client_config, mbedtls_ctr_drbg_random, &network->ctr_drbg);
    mbedtls_ssl_conf_session_tickets(&network->ssl_client_config, MBEDTLS_SSL_SESSION_TICKETS_ENABLED);
    return {};
}

void release_role(Kez_Network *network, Kez_Network_Role role) {
    if (role == Kez_Network_Role::SERVER) {
        mbedtls_ssl_config_free(&network->ssl_config);
        mbedtls_ssl_config_init(&network->ssl_config);
        mbedtls_x509_crt_free(&network->ssl_certificate);
        mbedtls_x509_crt_init(&network->ssl_certificate);
        mbedtls_pk_free(&network->ssl_private_key);
        mbedtls_pk_init(&network->ssl_private_key);
        mbedtls_ssl_ticket_free(&network->session_tickets);
        mbedtls_ssl_ticket_init(&network->session_tickets);
    } else {
        mbedtls_ssl_config_free(&network->ssl_client_config);
        mbedtls_ssl_config_init(&network->ssl_client_config);
    }
}

void release_random(Kez_Network *network) {
    mbedtls_ctr_drbg_free(&network->ctr_drbg);
    mbedtls_ctr_drbg_init(&network->ctr_drbg);
    mbedtls_entropy_free(&network->entropy);
    mbedtls_entropy_init(&network->entropy);
    network->is_random_seeded = false;
}

} // namespace

bool kez_network_init(Kez_Network *network, std::string_view personalisation_label, std::string_view private_key_path,
                      std::string_view certificate_path) {
    // A write to a peer that has gone away must come back as an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    if (private_key_path.empty() != certificate_path.empty()) {
        assert_and_break(false, "The server's TLS set-up needs both the private key and the certificate");
        return false;
    }
    Kez_Network_Role role = private_key_path.empty() ? Kez_Network_Role::CLIENT : Kez_Network_Role::SERVER;
    bool *is_set_up = role == Kez_Network_Role::SERVER ? &network->is_server_set_up : &network->is_client_set_up;
    if (*is_set_up) return true;

    bool seeds_here = !network->is_random_seeded;
    std::string failure;
    if (seeds_here) failure = seed_random(network, personalisation_label);
    if (failure.empty()) {
        network->is_random_seeded = true;
        failure = role == Kez_Network_Role::SERVER ? set_up_server(network, private_key_path, certificate_path)
                                                   : set_up_client(network);
    }
    if (!failure.empty()) {
        kez_log(Kez_Log_Level::ERROR, "Network failed to initialize (error: %), aborting.", failure);
        release_role(network, role);
        // The generator stays while the other role uses it.
        if (seeds_here) release_random(network);
        return false;
    }
    kez_log(Kez_Log_Level::DEBUG, "Network initialized");
    *is_set_up = true;
    return true;
}

void kez_network_deinit(Kez_Network *network) {
    release_role(network, Kez_Network_Role::SERVER);
    release_role(network, Kez_Network_Role::CLIENT);
    release_random(network);
    network->is_server_set_up = false;
    network->is_client_set_up = false;
}

// ---- sockets -----------------------------------------------------------------------------------------------------

Kez_Ssl_Context::Kez_Ssl_Context() {
    mbedtls_ssl_init(&ssl);
    mbedtls_net_init(&transport);
}

// The descriptor belongs to the socket, which closes it.
Kez_Ssl_Context::~Kez_Ssl_Context() { mbedtls_ssl_free(&ssl); }

Kez_Socket::~Kez_Socket() { kez_network_close(this); }

// A pumped socket's thread works on the socket where it is: it is stopped before the socket moves.
Kez_Socket::Kez_Socket(Kez_Socket &&other) noexcept { *this = std::move(other); }

Kez_Socket &Kez_Socket::operator=(Kez_Socket &&other) noexcept {
    if (this == &other) return *this;
    kez_network_close(this);
    kez_tls_pump_stop(&other);
    type = other.type;
    handle = std::exchange(other.handle, -1);
    ssl = std::move(other.ssl);
    host = std::move(other.host);
    port = std::move(other.port);
    outgoing_buffer = std::move(other.outgoing_buffer);
    incoming_buffer = std::move(other.incoming_buffer);
    continuous_buffer = std::move(other.continuous_buffer);
    return *this;
}

Kez_Listen_Result kez_network_listen(std::string_view port, bool use_ipv6, std::string_view bind_address) {
    Kez_Listen_Result result;
    Kez_Socket &socket = result.socket;
    socket.port = port;
    std::string address = bind_address.empty() ? std::string(use_ipv6 ? "::" : "0.0.0.0") : std::string(bind_address);

    mbedtls_net_context net;
    mbedtls_net_init(&net);
    int ret = mbedtls_net_bind(&net, address.c_str(), socket.port.c_str(), MBEDTLS_NET_PROTO_TCP);
    if (ret == 0) {
        socket.handle = net.fd;
        ret = mbedtls_net_set_nonblock(&net);
    }
    if (ret == 0) {
        int enable = 1;
        if (setsockopt(socket.handle, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0) {
            kez_log(Kez_Log_Level::ERROR, "Failed to set socket option SO_REUSEADDR: %", errno);
            ret = -1;
        }
    }
    // The system cuts a longer queue down to its own maximum; a listening socket takes the new length at once.
    if (ret == 0 && ::listen(socket.handle, LISTEN_BACKLOG) != 0) ret = MBEDTLS_ERR_NET_LISTEN_FAILED;
    if (ret != 0) kez_network_close(&socket);
    result.error = ret;
    return result;
}

bool kez_network_connect(Kez_Socket *socket, std::string_view host, std::string_view port, bool with_ssl) {
    if (!kez_network_init(&app->network, KEZ_NETWORK_CLIENT_LABEL, {}, {})) return false;

    kez_network_close(socket);
    socket->type = Kez_Socket_Type::RAW;
    // An IPv6 literal may come in brackets ("[::1]"); the resolver wants it without.
    std::string_view bare = host;
    if (!bare.empty() && bare.front() == '[') bare = bare.size() >= 2 ? bare.substr(1, bare.size() - 2) : "";
    socket->host = bare;
    socket->port = port;

    mbedtls_net_context net;
    mbedtls_net_init(&net);
    int ret = mbedtls_net_connect(&net, socket->host.c_str(), socket->port.c_str(), MBEDTLS_NET_PROTO_TCP);
    if (ret == 0) {
        socket->handle = net.fd;
        ret = mbedtls_net_set_nonblock(&net);
    }
    if (ret == 0 && with_ssl) ret = kez_network_setup_ssl(&app->network, socket, Kez_Network_Role::CLIENT).error;
    if (ret != 0) {
        kez_log(Kez_Log_Level::DEBUG, "Couldn't connect to %:%: %", host, port, mbedtls_error_tprint(ret));
        kez_network_close(socket);
        return false;
    }
    kez_network_allocate_buffers(socket);
    return true;
}

Kez_Ssl_Setup_Result kez_network_setup_ssl(Kez_Network *network, Kez_Socket *socket, Kez_Network_Role role) {
    bool is_server = role == Kez_Network_Role::SERVER;
    if (!(is_server ? network->is_server_set_up : network->is_client_set_up))
        return {MBEDTLS_ERR_SSL_BAD_INPUT_DATA, false};

    auto context = std::make_unique<Kez_Ssl_Context>();
    context->role = role;
    int ret = mbedtls_ssl_setup(&context->ssl, is_server ? &network->ssl_config : &network->ssl_client_config);
    if (ret != 0) return {ret, false};
    ret = mbedtls_ssl_set_hostname(&context->ssl, is_server ? KEZ_SSL_SERVER_HOST_NAME : KEZ_SSL_CLIENT_HOST_NAME);
    if (ret != 0) return {ret, true};
    context->transport.fd = socket->handle;
    // Every write is a whole TLS record, so holding small ones back gains nothing: it held each flight of the handshake
    // after the first (several records in turn) until the peer's delayed acknowledgement, tens of milliseconds.
    int no_delay = 1;
    setsockopt(socket->handle, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    mbedtls_ssl_set_bio(&context->ssl, &context->transport, socket_send, socket_recv, nullptr);
    if (!is_server) {
        context->server_host = socket->host;
        context->server_port = socket->port;
        mbedtls_ssl_set_verify(&context->ssl, verify_server_certificate, context.get());
        offer_saved_session(context.get());
    }
    socket->type = Kez_Socket_Type::SSL;
    socket->ssl = std::move(context);
    return {};
}

int32_t kez_network_handshake(Kez_Socket *socket) {
    if (socket->type == Kez_Socket_Type::RAW) return 0;
    if (!socket->ssl) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    Kez_Ssl_Context &context = *socket->ssl;
    int ret = mbedtls_ssl_handshake(&context.ssl);
    if (ret != 0 || context.role != Kez_Network_Role::CLIENT) return ret;
    // A handshake that completed in an earlier step (the client's start-up steps it before its first update) was
    // checked then: seen again, it would pass for a full one and its session would be saved once more.
    if (context.is_handshake_checked) return 0;
    // A resumed session shows no certificate to check: it is let through when it is the one offered, still holding
    // the certificate it was made under (which was pinned when it was offered).
    const bool resumed = !context.is_server_checked && !context.offered_fingerprint.empty();
    if (resumed) {
        const mbedtls_x509_crt *certificate = mbedtls_ssl_get_peer_cert(&context.ssl);
        context.is_server_checked = certificate && ascii_equal_nocase(kez_certificate_fingerprint_tprint(*certificate),
                                                                      context.offered_fingerprint);
    }
    // A handshake that completed without the server's certificate being checked is not let through.
    if (!context.is_server_checked) {
        kez_log(Kez_Log_Level::ERROR,
                "The server at %:% presented no certificate that could be checked; not connecting.",
                context.server_host, context.server_port);
        return SERVER_REFUSED;
    }
    if (!context.fingerprint_to_record.empty()) {
        record_known_server(&context);
        context.fingerprint_to_record.clear();
    }
    if (!resumed) save_session(&context);
    context.is_handshake_checked = true;
    return 0;
}

namespace {

// What the pump received since the last call; the end it met once those are reported.
Kez_Recv_Result pumped_recv(Kez_Socket *socket) {
    Kez_Tls_Pump &pump = *socket->pump;
    int64_t received = 0;
    bool ended = false;
    int32_t error = 0;
    {
        std::lock_guard<std::mutex> guard(pump.lock);
        received = std::exchange(pump.bytes_received, 0);
        ended = pump.ended;
        error = pump.receive_error;
    }
    if (received > 0) return {false, static_cast<int32_t>(received), true};
    if (!ended) return {false, 0, true};
    if (error != 0) kez_log(Kez_Log_Level::ERROR, "[net] Error receiving data: %", mbedtls_error_tprint(error));
    return {true, 0};
}

// What the pump sent since the last call, and the error of a write it failed. The tick's wake-up is drained here:
// every update of a pumped connection passes by, and takes what woke it.
Kez_Flush_Result pumped_flush(Kez_Socket *socket) {
    Kez_Tls_Pump &pump = *socket->pump;
    wake_event_drain(pump.tick_wake);
    std::lock_guard<std::mutex> guard(pump.lock);
    Kez_Flush_Result result;
    result.bytes_sent = std::exchange(pump.bytes_sent, 0);
    result.error = pump.send_error;
    result.would_block = true;
    return result;
}

} // namespace

bool kez_network_start_pump(Kez_Socket *socket) {
    if (socket->type != Kez_Socket_Type::SSL || !socket->ssl || socket->pump || socket->handle == -1 ||
        !socket->outgoing_buffer.buffer || !socket->incoming_buffer.buffer)
        return false;
    return kez_tls_pump_start(socket);
}

void kez_network_stop_pump(Kez_Socket *socket) { kez_tls_pump_stop(socket); }

bool kez_network_is_pumped(const Kez_Socket &socket) { return socket.pump != nullptr; }

int kez_network_pump_wake_handle(const Kez_Socket &socket) {
    return socket.pump ? socket.pump->tick_wake.get() : -1;
}

void kez_network_wake_pump(Kez_Socket *socket) {
    if (!socket->pump) return;
    Kez_Tls_Pump &pump = *socket->pump;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(pump.lock);
        const bool bytes_came = pump.waits_for_bytes && socket->outgoing_buffer.length > 0;
        const bool room_came =
            pump.waits_for_room && socket->incoming_buffer.length < socket->incoming_buffer.capacity;
        wake = (bytes_came || room_came) && !pump.is_woken;
        if (wake) pump.is_woken = true;
    }
    if (!wake) return;
    wake_event_signal(pump.pump_wake);
}

Kez_Recv_Result kez_network_recv(Kez_Socket *socket) {
    if (socket->pump) return pumped_recv(socket);
    Kez_Recv_Result result;
    const bool is_ssl = socket->type == Kez_Socket_Type::SSL;
    if (is_ssl && !socket->ssl) return {true, 0};
    // A TLS read yields at most one record, and a peer's flush makes records of at most FLUSH_PIECE_BYTES: reading
    // one per call held a connection to one record per pass of the server. Records are read on while they are there,
    // up to RECV_BUDGET_BYTES or the ring's contiguous free space. A plain read takes everything there at once.
    while (result.bytes_received < RECV_BUDGET_BYTES) {
        std::span<uint8_t> free_space = kez_network_buffer_get_available_continuous(&socket->incoming_buffer);
        if (free_space.empty()) break;
        int ret;
        if (is_ssl) {
            ret = mbedtls_ssl_read(&socket->ssl->ssl, free_space.data(), free_space.size());
        } else {
            mbedtls_net_context net = net_context_of(socket->handle);
            ret = socket_recv(&net, free_space.data(), free_space.size());
        }
        if (ret > 0) {
            kez_network_buffer_use(&socket->incoming_buffer, ret);
            result.bytes_received += ret;
            if (!is_ssl) break;
            continue;
        }
        // The TLS layer may also ask to be called again for reasons of its own (a record still being written).
        if (mbedtls_is_would_block(ret)) {
            result.would_block = true;
            break;
        }
        // Bytes that came before the end are handed over first: the caller drops what it waits for at a disconnect,
        // and the end is met again by the next call.
        if (result.bytes_received > 0) break;
        if (ret == 0 || ret == MBEDTLS_ERR_NET_CONN_RESET) return {true, 0};
        kez_log(Kez_Log_Level::ERROR, "[net] Error receiving data: %", mbedtls_error_tprint(ret));
        return {true, 0};
    }
    return result;
}

Kez_Flush_Result kez_network_flush(Kez_Socket *socket) {
    if (socket->pump) return pumped_flush(socket);
    Kez_Flush_Result result;
    bool is_ssl = socket->type == Kez_Socket_Type::SSL;
    if (is_ssl && !socket->ssl) return {0, MBEDTLS_ERR_SSL_BAD_INPUT_DATA};
    mbedtls_net_context net = net_context_of(socket->handle);
    while (result.bytes_sent <= FLUSH_BUDGET_BYTES && socket->outgoing_buffer.length > 0) {
        std::span<const uint8_t> piece =
            kez_network_buffer_peek(&socket->outgoing_buffer, FLUSH_PIECE_BYTES, socket->continuous_buffer);
        if (piece.empty()) break;
        int ret = is_ssl ? mbedtls_ssl_write(&socket->ssl->ssl, piece.data(), piece.size())
                         : socket_send(&net, piece.data(), piece.size());
        if (ret < 0) {
            bool would_block = is_ssl ? mbedtls_is_would_block(ret) : ret == MBEDTLS_ERR_SSL_WANT_WRITE;
            if (!would_block) {
                result.error = ret;
                return result;
            }
            ret = 0;
        }
        kez_network_buffer_consume(&socket->outgoing_buffer, ret);
        result.bytes_sent += ret;
        if (static_cast<size_t>(ret) < piece.size()) {
            result.would_block = true;
            break;
        }
    }
    return result;
}

void kez_network_close(Kez_Socket *socket) {
    kez_tls_pump_stop(socket);
    std::string().swap(socket->host);
    std::string().swap(socket->port);
    socket->ssl.reset();
    if (socket->handle != -1) {
        mbedtls_net_context net = net_context_of(socket->handle);
        mbedtls_net_free(&net);
        socket->handle = -1;
    }
    kez_network_buffer_free(&socket->outgoing_buffer);
    kez_network_buffer_free(&socket->incoming_buffer);
    Kez_Byte_Buffer().swap(socket->continuous_buffer);
}

void kez_network_allocate_buffers(Kez_Socket *socket, int64_t ring_capacity) {
    ring_capacity = std::max(ring_capacity, KEZ_NETWORK_CONTINUOUS_BUFFER_SIZE);
    socket->outgoing_buffer = kez_network_buffer_alloc(ring_capacity);
    socket->incoming_buffer = kez_network_buffer_alloc(ring_capacity);
    Kez_Byte_Buffer(KEZ_NETWORK_CONTINUOUS_BUFFER_SIZE).swap(socket->continuous_buffer);
}

std::string kez_socket_tprint(const Kez_Socket &socket) {
    if (socket.port.empty()) return socket.host;
    return tprint("%:%", socket.host, socket.port);
}

bool kez_network_has_incoming_bytes(const Kez_Socket &socket) { return socket.incoming_buffer.length > 0; }

bool kez_network_has_outgoing_bytes(const Kez_Socket &socket) { return socket.outgoing_buffer.length > 0; }

bool kez_socket_is_valid(const Kez_Socket &socket) { return socket.handle != -1; }

bool kez_is_valid_port(int64_t port) { return port >= LOWEST_PORT && port <= HIGHEST_PORT; }

bool kez_is_valid_port(std::string_view port) {
    int64_t number = 0;
    const char *end = port.data() + port.size();
    auto [stop, error] = std::from_chars(port.data(), end, number);
    return error == std::errc() && stop == end && kez_is_valid_port(number);
}
