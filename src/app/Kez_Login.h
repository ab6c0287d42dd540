// Saved logins of the command-line client (file `kez_login.db`, 0600: it holds credentials). One entry per
// (host, port, email), compared byte for byte; an all-zero `token_hash` means no token.
#pragma once

#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"
#include "Kez_Auth_Hash.h"

struct Kez_Login {
    std::string host;
    std::string port;
    std::string email;
    Kez_Auth_Hash token_hash;

    friend bool operator==(const Kez_Login &, const Kez_Login &) = default;
};
DV_RECORD(Kez_Login, DV_MEMBER(host, "dv"), DV_MEMBER(port, "dv"), DV_MEMBER(email, "dv"),
          DV_MEMBER(token_hash, "dv"));

struct Kez_Login_Db {
    std::vector<Kez_Login> logins;
};
DV_RECORD(Kez_Login_Db, DV_MEMBER(logins, "dv"));
