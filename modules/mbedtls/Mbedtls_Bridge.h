// The one door to Mbed TLS: every file of the program includes the library through this header, and the few calls
// whose form differs between the library's 2.x line (what the system ships) and its 3.x line are made through the
// bridge procedures below, which take the 3.x form on both.
//
// What the bridge absorbs:
//   - the configuration header: "mbedtls/config.h" before 3.0, "mbedtls/build_info.h" from 3.0 on;
//   - mbedtls_pk_parse_key: 3.x takes a random generator (used to blind RSA operations); 2.x takes none;
//   - the certificate serial: 3.x sets it from raw big-endian bytes, 2.x from a big number (mpi);
//   - the protocol versions: 3.x names them as one value (MBEDTLS_SSL_VERSION_TLS1_2), 2.x as a major and a minor;
//   - PBKDF2: 3.x takes the digest type (mbedtls_pkcs5_pbkdf2_hmac_ext), 2.x a prepared HMAC context;
//   - the handshake's state (the step mbedtls_ssl_handshake_step runs next): a plain member in 2.x, a private one in
//     3.x.
// mbedtls_high_level_strerr, mbedtls_low_level_strerr, the mbedtls_net_* socket layer, the session tickets
// (mbedtls_ssl_ticket_*) and the saving and loading of sessions (mbedtls_ssl_session_save / _load) are the same on
// both and are called directly.
//
// Nothing in this folder may carry the name of one of the library's own headers: the folder is on the include path
// as "mbedtls/", in front of the system's copy.
#pragma once

#include <mbedtls/version.h>
#if MBEDTLS_VERSION_MAJOR < 3
#include <mbedtls/config.h>
#else
#include <mbedtls/build_info.h>
#endif

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The would-block results of the TLS layer: the operation must be called again later (a write with the same bytes).
constexpr bool mbedtls_is_would_block(int code) {
    return code == MBEDTLS_ERR_SSL_WANT_READ || code == MBEDTLS_ERR_SSL_WANT_WRITE ||
           code == MBEDTLS_ERR_SSL_ASYNC_IN_PROGRESS || code == MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS;
}

// mbedtls_pk_parse_key in its 3.x form. `key` must include the zero byte that ends a PEM text (`keylen` counts it).
// The random generator is used where the library can use it (3.x); 2.x parses without one.
int mbedtls_bridge_pk_parse_key(mbedtls_pk_context *ctx, const unsigned char *key, size_t keylen,
                                const unsigned char *pwd, size_t pwdlen,
                                int (*f_rng)(void *, unsigned char *, size_t), void *p_rng);

// mbedtls_x509write_crt_set_serial_raw in its 3.x form: the serial number as big-endian bytes (at most 20).
int mbedtls_bridge_x509write_crt_set_serial_raw(mbedtls_x509write_cert *ctx, const unsigned char *serial,
                                                size_t serial_len);

// Makes TLS 1.2 both the lowest and the highest version the configuration offers or accepts.
void mbedtls_bridge_ssl_conf_tls12_only(mbedtls_ssl_config *conf);

// mbedtls_pkcs5_pbkdf2_hmac_ext in its 3.x form: PBKDF2 with HMAC over the digest `md_type`, `key_length` bytes of
// output. 0 on success, else a library error code.
int mbedtls_bridge_pkcs5_pbkdf2_hmac_ext(mbedtls_md_type_t md_type, const unsigned char *password, size_t plen,
                                         const unsigned char *salt, size_t slen, unsigned int iteration_count,
                                         uint32_t key_length, unsigned char *output);

// The handshake step the context runs next (an mbedtls_ssl_states value; MBEDTLS_SSL_HANDSHAKE_OVER once done).
int mbedtls_bridge_ssl_handshake_state(const mbedtls_ssl_context *ssl);

// A string that holds secret bytes (a private key's text): wiped before its memory is given back.
struct Mbedtls_Wiped_String {
    std::string bytes;
    Mbedtls_Wiped_String() = default;
    ~Mbedtls_Wiped_String() { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }
    Mbedtls_Wiped_String(const Mbedtls_Wiped_String &) = delete;
    Mbedtls_Wiped_String &operator=(const Mbedtls_Wiped_String &) = delete;
};

// A library error code as log lines show it: "<description> (0x<negated code in lower-case hexadecimal>)", the
// description being the library's high-level one or, when it has none, its low-level one; "Unknown error (0x...)"
// when the library describes neither. -0x6900 gives "SSL - No data of requested type ... (0x6900)".
std::string mbedtls_error_tprint(int32_t code);
