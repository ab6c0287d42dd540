// The credentials a test has seen, and the check that none of them reached what a server printed: each word of a
// hash or token in decimal (unsigned and signed) and in hexadecimal (both cases), and the bot token's printed form.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "Kez_Vault.h"

class Credential_Watch {
public:
    void watch(const Kez_Auth_Hash &hash) {
        for (uint64_t word : {hash.a, hash.b, hash.c, hash.d}) watch_word(word);
    }
    void watch_word(uint64_t word) {
        if (word != 0) words_.insert(word);
    }
    void watch_bot_token(uint64_t bot_token) {
        if (bot_token == 0) return;
        words_.insert(bot_token);
        texts_.insert(kez_bot_token_tprint(bot_token));
    }

    void expect_none_in(const std::string &printed) const {
        for (uint64_t word : words_) {
            char forms[4][24];
            std::snprintf(forms[0], sizeof forms[0], "%" PRIu64, word);
            std::snprintf(forms[1], sizeof forms[1], "%" PRIx64, word);
            std::snprintf(forms[2], sizeof forms[2], "%" PRIX64, word);
            std::snprintf(forms[3], sizeof forms[3], "%" PRId64, static_cast<int64_t>(word));
            for (const char *form : forms)
                EXPECT_EQ(std::string::npos, printed.find(form)) << "a credential word in the log: " << form;
        }
        for (const std::string &text : texts_)
            EXPECT_EQ(std::string::npos, printed.find(text)) << "the bot token in the log: " << text;
    }

private:
    std::set<uint64_t> words_;
    std::set<std::string> texts_;
};
