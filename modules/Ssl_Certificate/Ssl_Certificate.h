// A TLS endpoint's identity made on the spot: an RSA private key and a self-signed X.509 certificate for it, both as
// PEM files.
//
// The key: RSA, 4,096 bits, public exponent 65,537, in the PEM form the TLS library writes for an RSA key.
// The certificate: X.509 version 3, serial number the one byte 0x31 (the integer 49), signed with SHA-256 by the
// same key, subject = issuer = "CN=<common name>,O=<organization>,C=<country>", valid from 2024-01-01 00:00:00 to
// 2074-01-01 00:00:00 UTC, not a certificate authority (no path-length limit), key usage digital signature and
// certificate signing, subject and authority key identifiers.
//
// Files are never written in place. Each text is made whole in memory first, then written to a temporary file beside
// the destination ("<path>.<process id>.temp", created with the file's final mode: 0600 for the key, so the key is
// never readable by others, not even for an instant), flushed, and renamed over the destination. A failure at any
// step leaves no file of its own behind and the destination as it was.
//
// Results: 0 on success, the TLS library's (negative) error code of the step that failed, or -1 when a file cannot be
// written. Nothing is logged here; the caller turns a code into a message (mbedtls_error_tprint).
#pragma once

#include <cstdint>
#include <string_view>

// Key and certificate files are a few KiB; a file beyond this bound is not read.
inline constexpr int64_t SSL_PEM_FILE_READ_LIMIT = int64_t{1} << 20;

// Each call seeds a random generator of its own from the system's entropy with `seed_str` as personalisation text.
// Makes a new key and writes it to `output_file` (mode 0600).
int32_t generate_rsa_private_key_pem(std::string_view output_file, std::string_view seed_str);

// Reads the private key from `in_rsa_private_key_pem_file_path` (not protected by a password), makes the
// self-signed certificate of that key and writes it to `out_cert_file_path`. A key file that cannot be read or holds
// no key gives the library's parse error.
int32_t generate_certificate_pem(std::string_view out_cert_file_path, std::string_view in_rsa_private_key_pem_file_path,
                                 std::string_view common_name, std::string_view organization,
                                 std::string_view country, std::string_view seed_str);
