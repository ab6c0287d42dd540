// A server identity for tests: one RSA key and two self-signed certificates of it (different names, so different
// fingerprints). Making an RSA-4096 key takes seconds, so the files are made once per build tree, in
// "<build>/test_tls/", and shared by every test program; a set is made whole in a folder of its own and renamed into
// place, so programs that start at the same time never see half a set.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Ssl_Certificate/Ssl_Certificate.h"

struct Tls_Test_Identity {
    std::string key_path;
    std::string certificate_path;        // "CN=Kez Vcs,O=Quiet Badger,C=PT"
    std::string other_certificate_path;  // the same key under "CN=Other Kez,O=Quiet Badger,C=PT"
};

inline Tls_Test_Identity tls_test_identity() {
    const std::string folder = std::string(KEZ_TOOLS_DIR) + "/test_tls/";
    Tls_Test_Identity identity{folder + "ssl_private_key.pem", folder + "ssl_certificate.pem",
                               folder + "other_certificate.pem"};
    if (std::filesystem::exists(identity.other_certificate_path)) return identity;

    std::string pattern = std::string(KEZ_TOOLS_DIR) + "/test_tls.XXXXXX";
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "cannot make a folder for the test identity";
        return identity;
    }
    const std::string made = pattern + "/";
    EXPECT_EQ(generate_rsa_private_key_pem(made + "ssl_private_key.pem", "test_key__"), 0);
    EXPECT_EQ(generate_certificate_pem(made + "ssl_certificate.pem", made + "ssl_private_key.pem", "Kez Vcs",
                                       "Quiet Badger", "PT", "test_cert_"),
              0);
    EXPECT_EQ(generate_certificate_pem(made + "other_certificate.pem", made + "ssl_private_key.pem", "Other Kez",
                                       "Quiet Badger", "PT", "test_cert_"),
              0);
    // Another program may have put its set in place first; then that one is used.
    if (std::rename(pattern.c_str(), folder.substr(0, folder.size() - 1).c_str()) != 0) {
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
    }
    return identity;
}
