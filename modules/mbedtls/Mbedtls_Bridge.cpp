// The Mbed TLS 2.x/3.x bridge (see Mbedtls_Bridge.h).
#include "mbedtls/Mbedtls_Bridge.h"

#include <cstdint>

#include "Runtime/Format.h"

// The 3.x parser needs a random generator, while the 2.x one has no such parameter. Callers pass a
// seeded generator in either case, so the same call works with both.
int mbedtls_bridge_pk_parse_key(mbedtls_pk_context *ctx, const unsigned char *key, size_t keylen,
                                const unsigned char *pwd, size_t pwdlen,
                                int (*f_rng)(void *, unsigned char *, size_t), void *p_rng) {
#if MBEDTLS_VERSION_MAJOR < 3
    (void)f_rng;
    (void)p_rng;
    return mbedtls_pk_parse_key(ctx, key, keylen, pwd, pwdlen);
#else
    return mbedtls_pk_parse_key(ctx, key, keylen, pwd, pwdlen, f_rng, p_rng);
#endif
}

// The serial is a big-endian number: the single byte 0x31 becomes 49.
int mbedtls_bridge_x509write_crt_set_serial_raw(mbedtls_x509write_cert *ctx, const unsigned char *serial,
                                                size_t serial_len) {
#if MBEDTLS_VERSION_MAJOR < 3
    mbedtls_mpi number;
    mbedtls_mpi_init(&number);
    int ret = mbedtls_mpi_read_binary(&number, serial, serial_len);
    if (ret == 0) ret = mbedtls_x509write_crt_set_serial(ctx, &number);
    // The certificate has its own copy of the number by now, so it can be freed on success and
    // failure alike.
    mbedtls_mpi_free(&number);
    return ret;
#else
    // The cast is needed only because the library's parameter is not const; it copies the bytes
    // and leaves them unchanged.
    return mbedtls_x509write_crt_set_serial_raw(ctx, const_cast<unsigned char *>(serial), serial_len);
#endif
}

void mbedtls_bridge_ssl_conf_tls12_only(mbedtls_ssl_config *conf) {
#if MBEDTLS_VERSION_MAJOR < 3
    // Equal lower and upper bounds leave one version to negotiate. On the wire TLS 1.2 is numbered
    // 3.3, hence the two constants.
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#else
    mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#endif
}

int mbedtls_bridge_pkcs5_pbkdf2_hmac_ext(mbedtls_md_type_t md_type, const unsigned char *password, size_t plen,
                                         const unsigned char *salt, size_t slen, unsigned int iteration_count,
                                         uint32_t key_length, unsigned char *output) {
#if MBEDTLS_VERSION_MAJOR < 3
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(md_type);
    if (!info) return MBEDTLS_ERR_PKCS5_BAD_INPUT_DATA;
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    // The final 1 asks for HMAC buffers, which PBKDF2 needs in the context.
    int ret = mbedtls_md_setup(&md, info, 1);
    if (ret == 0)
        ret = mbedtls_pkcs5_pbkdf2_hmac(&md, password, plen, salt, slen, iteration_count, key_length, output);
    mbedtls_md_free(&md);  // also wipes the HMAC state
    return ret;
#else
    return mbedtls_pkcs5_pbkdf2_hmac_ext(md_type, password, plen, salt, slen, iteration_count, key_length, output);
#endif
}

int mbedtls_bridge_ssl_handshake_state(const mbedtls_ssl_context *ssl) {
#if MBEDTLS_VERSION_MAJOR < 3
    return ssl->state;
#else
    // Version 3.x renames its private fields, and this macro yields the name in use.
    return ssl->MBEDTLS_PRIVATE(state);
#endif
}

namespace {

// Digits come out lowest first and are then appended backwards, so 0x2700 is collected as 0, 0, 7,
// 2. The loop runs at least once, so zero prints as "0", and 16 digits hold any 64-bit value.
void append_hex(String_Builder &sb, uint64_t value) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (count > 0) sb.append(digits[--count]);
}

} // namespace

std::string mbedtls_error_tprint(int32_t code) {
    // A code can combine a high-level and a low-level error. The high-level text wins, and the
    // full number in brackets still shows both parts.
    const char *description = mbedtls_high_level_strerr(code);
    if (!description) description = mbedtls_low_level_strerr(code);
    String_Builder sb;
    sb.append(description ? std::string_view(description) : std::string_view("Unknown error"));
    sb.append(" (");
    // Codes are shown negated, as the library's headers write them: -0x2700 prints as 0x2700, and
    // a positive 5 as -0x5. Widening first keeps the negation of the smallest 32-bit value from
    // overflowing.
    int64_t negated = -static_cast<int64_t>(code);
    if (negated < 0) sb.append('-');
    sb.append("0x");
    append_hex(sb, static_cast<uint64_t>(negated < 0 ? -negated : negated));
    sb.append(')');
    return sb.take();
}
