// A raw client for server tests: a plain TCP connection to the loopback address, optionally a TLS 1.2 client
// handshake that trusts only the server folder's own certificate (no pin file, no host name), and hand-made frames:
// valid ones made by the frame writer, and corrupt bytes, a response and a frame of type INVALID.
//
// Everything is non-blocking, so a test can interleave the client's steps with the server's ticks in one thread.
#pragma once

#include <arpa/inet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <xxhash.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Kez_Network_Message.h"
#include "mbedtls/Mbedtls_Bridge.h"

class Raw_Client {
public:
    Raw_Client() {
        mbedtls_net_init(&net_);
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&config_);
        mbedtls_x509_crt_init(&trusted_);
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
    }
    ~Raw_Client() {
        mbedtls_ssl_free(&ssl_);
        mbedtls_ssl_config_free(&config_);
        mbedtls_x509_crt_free(&trusted_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
        mbedtls_net_free(&net_);
    }
    Raw_Client(const Raw_Client &) = delete;
    Raw_Client &operator=(const Raw_Client &) = delete;

    // A plain TCP connection (blocking until made, non-blocking afterwards).
    bool connect(int port) {
        std::string port_text = std::to_string(port);
        if (mbedtls_net_connect(&net_, "127.0.0.1", port_text.c_str(), MBEDTLS_NET_PROTO_TCP) != 0) return false;
        return mbedtls_net_set_nonblock(&net_) == 0;
    }

    // The client's own port: the peer port the server sees.
    int local_port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(net_.fd, reinterpret_cast<sockaddr *>(&address), &length);
        return ntohs(address.sin_port);
    }
    int fd() const { return net_.fd; }

    // Prepares the TLS client: only `certificate_path` is trusted, and it must be what the server presents.
    bool set_up_tls(const std::string &certificate_path) {
        if (mbedtls_x509_crt_parse_file(&trusted_, certificate_path.c_str()) != 0) return false;
        if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                  reinterpret_cast<const unsigned char *>("raw_client"), 10) != 0)
            return false;
        if (mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0)
            return false;
        mbedtls_bridge_ssl_conf_tls12_only(&config_);
        mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&config_, &trusted_, nullptr);
        mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &drbg_);
        if (mbedtls_ssl_setup(&ssl_, &config_) != 0) return false;
        mbedtls_ssl_set_bio(&ssl_, &net_, mbedtls_net_send, mbedtls_net_recv, nullptr);
        tls_ = true;
        return true;
    }

    // The session of the completed handshake (with the server's ticket, when it gave one), for another client to
    // offer; false when there is none. The caller frees it (mbedtls_ssl_session_free).
    bool save_session(mbedtls_ssl_session *session) { return mbedtls_ssl_get_session(&ssl_, session) == 0; }
    // Offers `session` in the coming handshake (after set_up_tls): a server that can open its ticket resumes it.
    bool offer_session(const mbedtls_ssl_session &session) { return mbedtls_ssl_set_session(&ssl_, &session) == 0; }

    // One handshake step: 0 once done, a would-block code while it needs the peer, another code on failure.
    int handshake_step() { return mbedtls_ssl_handshake(&ssl_); }

    // Sends all the bytes (over TLS once set up); false when the connection failed. Would-block is retried.
    bool send(const std::vector<uint8_t> &bytes) {
        size_t sent = 0;
        for (int tries = 0; sent < bytes.size() && tries < 100000; tries++) {
            int ret = tls_ ? mbedtls_ssl_write(&ssl_, bytes.data() + sent, bytes.size() - sent)
                           : mbedtls_net_send(&net_, bytes.data() + sent, bytes.size() - sent);
            if (ret > 0) sent += static_cast<size_t>(ret);
            else if (!mbedtls_is_would_block(ret)) return false;
        }
        return sent == bytes.size();
    }

    // One read: true while the connection is open (bytes or nothing yet), false once the peer closed or reset it.
    bool is_open() {
        unsigned char buffer[4096];
        int ret = tls_ ? mbedtls_ssl_read(&ssl_, buffer, sizeof buffer) : mbedtls_net_recv(&net_, buffer, sizeof buffer);
        if (ret > 0 || mbedtls_is_would_block(ret)) return true;
        return false;
    }

    // A frame as the frame writer makes it.
    template <class Envelope>
    static std::vector<uint8_t> frame(const Envelope &envelope) {
        std::vector<uint8_t> buffer(KEZ_NETWORK_MESSAGE_MAX_SIZE);
        int64_t size = kez_network_message_serialize(envelope, buffer);
        buffer.resize(static_cast<size_t>(size));
        return buffer;
    }
    // A frame of the given type byte around `body`, with a correct size and checksum.
    static std::vector<uint8_t> frame_of_type(uint8_t type, const std::vector<uint8_t> &body) {
        std::vector<uint8_t> bytes(KEZ_NETWORK_MESSAGE_HEADER_SIZE);
        uint32_t size = static_cast<uint32_t>(bytes.size() + body.size());
        uint64_t checksum = XXH64(body.data(), body.size(), 0);
        std::memcpy(bytes.data(), &size, 4);
        bytes[4] = type;
        std::memcpy(bytes.data() + 5, &checksum, 8);
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    }

private:
    mbedtls_net_context net_;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config config_;
    mbedtls_x509_crt trusted_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    bool tls_ = false;
};
