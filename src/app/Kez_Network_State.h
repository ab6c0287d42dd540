// The process's TLS state, held by value in the application record (Kez_App.h) and set up and used by the transport
// (Kez_Network.h, which says how each role is set up).
#pragma once

#include "mbedtls/Mbedtls_Bridge.h"

// One per process: the `network` member of the application record. Each role's configuration is set up by the first
// successful kez_network_init of that role and then stays; both share the random generator. The record must not
// move once set up (the library's contexts point into it).
struct Kez_Network {
    Kez_Network() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&ctr_drbg);
        mbedtls_ssl_config_init(&ssl_config);
        mbedtls_pk_init(&ssl_private_key);
        mbedtls_x509_crt_init(&ssl_certificate);
        mbedtls_ssl_config_init(&ssl_client_config);
        mbedtls_ssl_ticket_init(&session_tickets);
    }
    ~Kez_Network() {
        mbedtls_ssl_ticket_free(&session_tickets);
        mbedtls_ssl_config_free(&ssl_client_config);
        mbedtls_x509_crt_free(&ssl_certificate);
        mbedtls_pk_free(&ssl_private_key);
        mbedtls_ssl_config_free(&ssl_config);
        mbedtls_ctr_drbg_free(&ctr_drbg);
        mbedtls_entropy_free(&entropy);
    }
    Kez_Network(const Kez_Network &) = delete;
    Kez_Network &operator=(const Kez_Network &) = delete;

    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;      // seeded from `entropy`
    mbedtls_ssl_config ssl_config;          // the server endpoint's, shared by every accepted socket
    mbedtls_pk_context ssl_private_key;     // server role only
    mbedtls_x509_crt ssl_certificate;       // server role only
    mbedtls_ssl_config ssl_client_config;   // the client endpoint's, shared by every connected socket
    // Server role only: the keys that seal the session tickets given to clients. Made at random when the role is set
    // up, replaced as they age (KEZ_SESSION_TICKET_SECONDS), held only here: never written, never logged, wiped when
    // released. A restarted server cannot open its former tickets, so their clients make a full handshake.
    mbedtls_ssl_ticket_context session_tickets;

    bool is_random_seeded = false;
    bool is_server_set_up = false;
    bool is_client_set_up = false;
};
