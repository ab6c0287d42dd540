// Key and self-signed certificate generation (see Ssl_Certificate.h).
#include "Ssl_Certificate/Ssl_Certificate.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "File_Journal/Durable_File.h"
#include "Runtime/Format.h"
#include "mbedtls/Mbedtls_Bridge.h"

namespace {

// This size and PEM_BUFFER_SIZE belong together. A private key of 4,096 bits takes about 2,350
// bytes of DER and so roughly 3,250 characters of PEM, which fits the 4,096 bytes; one of 8,192
// bits would not.
constexpr unsigned int RSA_KEY_BITS = 4096;
constexpr int RSA_EXPONENT = 65537;
// Both PEM texts are made in a buffer of this size.
constexpr size_t PEM_BUFFER_SIZE = 4096;
constexpr unsigned char CERTIFICATE_SERIAL[] = {0x31};
// Both dates are in the library's fixed form of fourteen digits, YYYYMMDDhhmmss, without a zone.
constexpr const char *CERTIFICATE_NOT_BEFORE = "20240101000000";
constexpr const char *CERTIFICATE_NOT_AFTER = "20740101000000";
constexpr int FILE_ERROR = -1;

// The library contexts of one call, released on every path.
struct Random_Source {
    // After `seed` the generator keeps a pointer to `entropy` and draws on it again when it
    // reseeds. That is why the struct can't be copied, and why the destructor frees the generator
    // first.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;

    Random_Source() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&ctr_drbg);
    }
    ~Random_Source() {
        mbedtls_ctr_drbg_free(&ctr_drbg);
        mbedtls_entropy_free(&entropy);
    }
    Random_Source(const Random_Source &) = delete;
    Random_Source &operator=(const Random_Source &) = delete;

    // The personalisation is mixed in with the system's entropy and does not replace it, so two
    // calls with the same text still give different keys.
    int seed(std::string_view personalisation) {
        return mbedtls_ctr_drbg_seed(&ctr_drbg, mbedtls_entropy_func, &entropy,
                                     reinterpret_cast<const unsigned char *>(personalisation.data()),
                                     personalisation.size());
    }
};

struct Pk_Context {
    mbedtls_pk_context pk;
    Pk_Context() { mbedtls_pk_init(&pk); }
    ~Pk_Context() { mbedtls_pk_free(&pk); }
    Pk_Context(const Pk_Context &) = delete;
    Pk_Context &operator=(const Pk_Context &) = delete;
};

// The writer stores pointers to the keys it is given, not copies. A Pk_Context used with it must
// therefore outlive it.
struct Certificate_Writer {
    mbedtls_x509write_cert crt;
    Certificate_Writer() { mbedtls_x509write_crt_init(&crt); }
    ~Certificate_Writer() { mbedtls_x509write_crt_free(&crt); }
    Certificate_Writer(const Certificate_Writer &) = delete;
    Certificate_Writer &operator=(const Certificate_Writer &) = delete;
};

// Writes `text` as the whole of `path` through a temporary file created with `mode` and a rename; nothing of the
// temporary file stays behind on failure.
int write_file_atomically(std::string_view path, std::string_view text, mode_t mode) {
    // The temporary name only extends `path`, so both lie in one folder and the rename never has
    // to cross file systems. Process 812 writing "tls/key.pem" uses "tls/key.pem.812.temp".
    std::string temporary = tprint("%.%.temp", path, static_cast<int64_t>(getpid()));
    if (durable_file::write_new(temporary, text, mode) != durable_file::Status::OK) return FILE_ERROR;
    if (!durable_file::rename_over(temporary, path)) {
        durable_file::remove(temporary);
        return FILE_ERROR;
    }
    // The new name survives a power loss only once the folder itself is flushed. The destination
    // is already replaced by then, so the outcome of this step does not change the result.
    durable_file::sync_folder(durable_file::folder_of(path));
    return 0;
}

// The PEM text that a library writer left in `buffer` (ended by its zero byte).
std::string_view pem_text(const std::array<unsigned char, PEM_BUFFER_SIZE> &buffer) {
    // The view points into `buffer` and is valid only as long as its contents are. The length is
    // bounded by the buffer size, so the search for the zero byte can't run past the end.
    const char *text = reinterpret_cast<const char *>(buffer.data());
    return std::string_view(text, strnlen(text, buffer.size()));
}

} // namespace

// The steps are chained through `ret`: after the first failure the later ones are skipped and its
// code is returned, while the destructors release both contexts.
int32_t generate_rsa_private_key_pem(std::string_view output_file, std::string_view seed_str) {
    Random_Source random;
    Pk_Context key;
    int ret = random.seed(seed_str);
    // Setup gives the empty context its RSA type. Without it `mbedtls_pk_rsa` below would have no
    // RSA part to hand to the key generation.
    if (ret == 0) ret = mbedtls_pk_setup(&key.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (ret == 0)
        ret = mbedtls_rsa_gen_key(mbedtls_pk_rsa(key.pk), mbedtls_ctr_drbg_random, &random.ctr_drbg, RSA_KEY_BITS,
                                  RSA_EXPONENT);
    if (ret != 0) return ret;

    std::array<unsigned char, PEM_BUFFER_SIZE> pem{};
    ret = mbedtls_pk_write_key_pem(&key.pk, pem.data(), pem.size());
    if (ret == 0) ret = write_file_atomically(output_file, pem_text(pem), KEZ_FILE_MODE_SECRET);
    // The wipe comes after the file is written, because `pem_text` views this array, and it also
    // runs when encoding or writing failed. Unlike a plain memset, this call is not dropped as a
    // dead store.
    mbedtls_platform_zeroize(pem.data(), pem.size());
    return ret;
}

int32_t generate_certificate_pem(std::string_view out_cert_file_path, std::string_view in_rsa_private_key_pem_file_path,
                                 std::string_view common_name, std::string_view organization,
                                 std::string_view country, std::string_view seed_str) {
    std::string name = tprint("CN=%,O=%,C=%", common_name, organization, country);

    // Order matters here: locals are destroyed in reverse, so `writer`, which will point at `key`,
    // goes before it.
    Random_Source random;
    Pk_Context key;
    Certificate_Writer writer;
    int ret = random.seed(seed_str);
    if (ret != 0) return ret;

    {
        // A file that cannot be read (or is far larger than any key) parses as an empty text, which the parser refuses
        // with its own code.
        Mbedtls_Wiped_String key_file;
        durable_file::read_whole(in_rsa_private_key_pem_file_path, key_file.bytes, SSL_PEM_FILE_READ_LIMIT);
        // For PEM input the parser wants a terminating zero that is counted in the length. An
        // empty text thus arrives as one byte with length 1.
        key_file.bytes.push_back('\0');
        ret = mbedtls_bridge_pk_parse_key(&key.pk, reinterpret_cast<const unsigned char *>(key_file.bytes.data()),
                                          key_file.bytes.size(), nullptr, 0, mbedtls_ctr_drbg_random,
                                          &random.ctr_drbg);
        if (ret != 0) return ret;
    }

    // The setters from here on only fill in `writer`; nothing is signed until the PEM text is
    // made.
    mbedtls_x509write_crt_set_md_alg(&writer.crt, MBEDTLS_MD_SHA256);
    if ((ret = mbedtls_x509write_crt_set_subject_name(&writer.crt, name.c_str())) != 0) return ret;
    if ((ret = mbedtls_x509write_crt_set_issuer_name(&writer.crt, name.c_str())) != 0) return ret;
    // Extensions exist only in version 3 certificates, and the constraints, key usage and key
    // identifiers below are all extensions.
    mbedtls_x509write_crt_set_version(&writer.crt, MBEDTLS_X509_CRT_VERSION_3);
    if ((ret = mbedtls_bridge_x509write_crt_set_serial_raw(&writer.crt, CERTIFICATE_SERIAL,
                                                           sizeof CERTIFICATE_SERIAL)) != 0)
        return ret;
    if ((ret = mbedtls_x509write_crt_set_validity(&writer.crt, CERTIFICATE_NOT_BEFORE, CERTIFICATE_NOT_AFTER)) != 0)
        return ret;
    // The 0 marks the certificate as no authority, and -1 stands for no path length limit.
    if ((ret = mbedtls_x509write_crt_set_basic_constraints(&writer.crt, 0, -1)) != 0) return ret;
    if ((ret = mbedtls_x509write_crt_set_key_usage(
             &writer.crt, MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_CERT_SIGN)) != 0)
        return ret;
    // One key in both roles makes the certificate self-signed. Both must be set before the
    // identifiers below, which are hashes of the subject's and the issuer's public key.
    mbedtls_x509write_crt_set_subject_key(&writer.crt, &key.pk);
    mbedtls_x509write_crt_set_issuer_key(&writer.crt, &key.pk);
    if ((ret = mbedtls_x509write_crt_set_subject_key_identifier(&writer.crt)) != 0) return ret;
    if ((ret = mbedtls_x509write_crt_set_authority_key_identifier(&writer.crt)) != 0) return ret;

    std::array<unsigned char, PEM_BUFFER_SIZE> pem{};
    // The signature is made here with the issuer key. The buffer needs no wipe afterwards, since a
    // certificate holds only public data.
    ret = mbedtls_x509write_crt_pem(&writer.crt, pem.data(), pem.size(), mbedtls_ctr_drbg_random, &random.ctr_drbg);
    if (ret != 0) return ret;
    return write_file_atomically(out_cert_file_path, pem_text(pem), KEZ_FILE_MODE_DEFAULT);
}
