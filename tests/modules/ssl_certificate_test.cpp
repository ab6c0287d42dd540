// The server's key and self-signed certificate, read back with the TLS library's own parsers, and the files they are
// written to: the key 0600 from the start, nothing left behind when a write fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Ssl_Certificate/Ssl_Certificate.h"
#include "mbedtls/Mbedtls_Bridge.h"
#include "test_support.h"
#include "tls_test_identity.h"

namespace {

mode_t file_mode(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::vector<std::string> folder_entries(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

struct Parsed_Key {
    mbedtls_pk_context pk;
    Parsed_Key() { mbedtls_pk_init(&pk); }
    ~Parsed_Key() { mbedtls_pk_free(&pk); }
};

struct Parsed_Certificate {
    mbedtls_x509_crt crt;
    Parsed_Certificate() { mbedtls_x509_crt_init(&crt); }
    ~Parsed_Certificate() { mbedtls_x509_crt_free(&crt); }
};

// The 20-byte key identifier that follows `prefix` in the certificate's extensions, or empty.
std::vector<uint8_t> key_identifier_after(const mbedtls_x509_crt &crt, const std::vector<uint8_t> &prefix) {
    const uint8_t *begin = crt.v3_ext.p;
    const uint8_t *end = begin + crt.v3_ext.len;
    const uint8_t *at = std::search(begin, end, prefix.begin(), prefix.end());
    if (at == end || end - at < static_cast<ptrdiff_t>(prefix.size() + 20)) return {};
    return {at + prefix.size(), at + prefix.size() + 20};
}

std::string dn_text(const mbedtls_x509_name &name) {
    char text[256] = {};
    mbedtls_x509_dn_gets(text, sizeof text, &name);
    return text;
}

void expect_time(const mbedtls_x509_time &t, int year, int month, int day) {
    EXPECT_EQ(t.year, year);
    EXPECT_EQ(t.mon, month);
    EXPECT_EQ(t.day, day);
    EXPECT_EQ(t.hour + t.min + t.sec, 0);
}

void expect_self_signed_certificate(const std::string &certificate_path, mbedtls_pk_context *key,
                                    const std::string &expected_name) {
    Parsed_Certificate certificate;
    ASSERT_EQ(mbedtls_x509_crt_parse_file(&certificate.crt, certificate_path.c_str()), 0);
    const mbedtls_x509_crt &crt = certificate.crt;
    EXPECT_EQ(crt.version, 3);
    ASSERT_EQ(crt.serial.len, 1u);
    EXPECT_EQ(crt.serial.p[0], 49);
    expect_time(crt.valid_from, 2024, 1, 1);
    expect_time(crt.valid_to, 2074, 1, 1);
    EXPECT_EQ(dn_text(crt.subject), expected_name);
    EXPECT_EQ(dn_text(crt.issuer), expected_name);
    ASSERT_EQ(crt.subject_raw.len, crt.issuer_raw.len);
    EXPECT_EQ(std::memcmp(crt.subject_raw.p, crt.issuer_raw.p, crt.subject_raw.len), 0);
    EXPECT_EQ(crt.ca_istrue, 0);
    EXPECT_EQ(crt.key_usage,
              static_cast<unsigned int>(MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_CERT_SIGN));
    EXPECT_EQ(crt.sig_md, MBEDTLS_MD_SHA256);

    // Subject key identifier: OID 2.5.29.14, OCTET STRING { OCTET STRING (20) }; authority key identifier: OID
    // 2.5.29.35, OCTET STRING { SEQUENCE { [0] (20) } }. Both name the one key.
    std::vector<uint8_t> subject_id = key_identifier_after(crt, {0x06, 0x03, 0x55, 0x1d, 0x0e, 0x04, 0x16, 0x04, 0x14});
    std::vector<uint8_t> authority_id =
        key_identifier_after(crt, {0x06, 0x03, 0x55, 0x1d, 0x23, 0x04, 0x18, 0x30, 0x16, 0x80, 0x14});
    EXPECT_EQ(subject_id.size(), 20u);
    EXPECT_EQ(subject_id, authority_id);

    // The certificate carries the key, and its signature verifies with it.
    EXPECT_EQ(mbedtls_pk_check_pair(&certificate.crt.pk, key), 0);
    unsigned char hash[32];
    mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), crt.tbs.p, crt.tbs.len, hash);
    EXPECT_EQ(mbedtls_pk_verify(key, MBEDTLS_MD_SHA256, hash, sizeof hash, crt.sig.p, crt.sig.len), 0);
}

TEST(SslCertificate, KeyAndCertificateReadBack) {
    Temp_Dir folder;
    const std::string key_path = folder.path() + "ssl_private_key.pem";
    const std::string certificate_path = folder.path() + "ssl_certificate.pem";
    mode_t old_umask = umask(0);  // the key's mode must not depend on the umask
    int32_t key_result = generate_rsa_private_key_pem(key_path, "kez_server");
    umask(old_umask);
    ASSERT_EQ(key_result, 0);
    EXPECT_EQ(file_mode(key_path), 0600u);

    Parsed_Key key;
    ASSERT_EQ(mbedtls_pk_parse_keyfile(&key.pk, key_path.c_str(), nullptr), 0);
    ASSERT_EQ(mbedtls_pk_get_type(&key.pk), MBEDTLS_PK_RSA);
    EXPECT_EQ(mbedtls_pk_get_bitlen(&key.pk), 4096u);
    mbedtls_mpi exponent;
    mbedtls_mpi_init(&exponent);
    ASSERT_EQ(mbedtls_rsa_export(mbedtls_pk_rsa(key.pk), nullptr, nullptr, nullptr, nullptr, &exponent), 0);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&exponent, 65537), 0);
    mbedtls_mpi_free(&exponent);

    ASSERT_EQ(generate_certificate_pem(certificate_path, key_path, "Kez Vcs", "Quiet Badger", "PT", "kez_cert__"), 0);
    expect_self_signed_certificate(certificate_path, &key.pk, "CN=Kez Vcs, O=Quiet Badger, C=PT");
    EXPECT_EQ(folder_entries(folder.path()), (std::vector<std::string>{"ssl_certificate.pem", "ssl_private_key.pem"}));
}

TEST(SslCertificate, CertificateOfAnExistingKeyCarriesThatKey) {
    Tls_Test_Identity identity = tls_test_identity();
    Parsed_Key key;
    ASSERT_EQ(mbedtls_pk_parse_keyfile(&key.pk, identity.key_path.c_str(), nullptr), 0);
    Temp_Dir folder;
    const std::string certificate_path = folder.path() + "ssl_certificate.pem";
    ASSERT_EQ(generate_certificate_pem(certificate_path, identity.key_path, "Elsewhere", "Org", "DE", "kez_cert__"), 0);
    expect_self_signed_certificate(certificate_path, &key.pk, "CN=Elsewhere, O=Org, C=DE");
}

TEST(SslCertificate, FailedWriteLeavesNoFileBehind) {
    Temp_Dir folder;
    // The destination is a folder: the temporary file is written, the rename over the folder fails.
    const std::string blocked = folder.path() + "blocked";
    std::filesystem::create_directory(blocked);
    write_file(blocked + "/keep", "x");
    EXPECT_EQ(generate_rsa_private_key_pem(blocked, "kez_server"), -1);
    EXPECT_EQ(generate_certificate_pem(blocked, tls_test_identity().key_path, "Kez Vcs", "Quiet Badger", "PT",
                                       "kez_cert__"),
              -1);
    // A destination in a folder that does not exist.
    EXPECT_EQ(generate_certificate_pem(folder.path() + "missing/cert.pem", tls_test_identity().key_path, "Kez Vcs",
                                       "Quiet Badger", "PT", "kez_cert__"),
              -1);
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"blocked"});
}

TEST(SslCertificate, KeyFileWithoutKeyGivesTheParserError) {
    Temp_Dir folder;
    const std::string certificate_path = folder.path() + "ssl_certificate.pem";
    write_file(folder.path() + "not_a_key.pem",
               "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
    for (const std::string &key_path : {folder.path() + "not_a_key.pem", folder.path() + "missing.pem"}) {
        int32_t result = generate_certificate_pem(certificate_path, key_path, "Kez Vcs", "Quiet Badger", "PT", "x");
        EXPECT_LT(result, -1) << key_path;
        EXPECT_NE(mbedtls_error_tprint(result).find("PK - "), std::string::npos) << mbedtls_error_tprint(result);
    }
    EXPECT_FALSE(file_exists(certificate_path));
}

} // namespace
