// The credential vault, its file and the forms of credentials (see Kez_Vault.h).
#include "Kez_Vault.h"

#include <sys/random.h>
#include <xxhash.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Runtime/Log.h"
#include "mbedtls/Mbedtls_Bridge.h"

// Keeps each user's password hash and login tokens in a vector with a map from user id to index,
// and turns credentials into the forms that are stored, compared or typed. Decoding fills the
// vector and rebuilds the map; later entries go through kez_vault_add, which keeps the two in
// step. A password hash is first rehashed, then stretched with a salt holding the server and user
// ids. Tokens are drawn from the system's random source, and a failure there or in the stretching
// reaches the caller as an empty, zero or error result.
static_assert(std::endian::native == std::endian::little, "credential bytes are taken as little-endian images");

namespace {

// The stored form of a hash, word by word. Any four distinct constants serve; they can never change.
constexpr std::array<uint64_t, 4> KEZ_REHASH_SEEDS = {
    0x6b657a2d72682d61,  // "kez-rh-a"
    0x6b657a2d72682d62,
    0x6b657a2d72682d63,
    0x6b657a2d72682d64,
};
// Every word of a rehash is taken over the same 32 bytes, so two equal seeds would give two equal
// words in the result.
static_assert(KEZ_REHASH_SEEDS[0] != KEZ_REHASH_SEEDS[1] && KEZ_REHASH_SEEDS[1] != KEZ_REHASH_SEEDS[2] &&
              KEZ_REHASH_SEEDS[2] != KEZ_REHASH_SEEDS[3] && KEZ_REHASH_SEEDS[0] != KEZ_REHASH_SEEDS[3]);

// Fills `out` from getrandom(2); false (logged) when the system cannot give secure random bytes.
bool secure_random_bytes(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        // One call may deliver fewer bytes than asked for, so each round requests only the rest,
        // starting at `filled`. A call interrupted by a signal delivered nothing and is simply
        // repeated.
        ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            kez_log(Kez_Log_Level::ERROR, "The system's secure random source failed (errno %)", errno);
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

// The vault's index from user id to entry; false when two entries name one user.
bool build_index(Kez_Vault &vault) {
    // On a duplicate user id this stops with the index half built, so the caller must discard the
    // vault, as kez_vault_decode does.
    vault.user_id_to_index.clear();
    vault.user_id_to_index.reserve(vault.user_auths.size());
    for (size_t i = 0; i < vault.user_auths.size(); i++)
        if (!vault.user_id_to_index.emplace(vault.user_auths[i].user_id, static_cast<int64_t>(i)).second) return false;
    return true;
}

// Decodes one value of T that must take all of `body` and be the very bytes that writing it back gives: a count
// read as empty because it was negative, or anything left over, is damage, not a smaller value.
template <class T>
bool decode_exactly(std::string_view body, T &value) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(body.data()), body.size());
    int64_t offset = 0;
    if (bytes.empty() || !read_binary(bytes, offset, value) || offset != static_cast<int64_t>(bytes.size()))
        return false;
    std::vector<uint8_t> written;
    // Sizes are compared before the bytes, so memcmp cannot run past the shorter buffer.
    return write_binary(written, value) && written.size() == bytes.size() &&
           std::memcmp(written.data(), bytes.data(), bytes.size()) == 0;
}

} // namespace

// ---- the vault ------------------------------------------------------------------------------------------------------

bool kez_vault_decode(std::string_view body, uint32_t dv, Kez_Vault &vault) {
    vault = {};
    // An older body is the entry array alone, so it is decoded straight into `user_auths`, and
    // `bot_token` keeps the 0 that means no bot token.
    bool decoded = dv > VAULT_DV_WITHOUT_BOT_TOKEN ? decode_exactly(body, vault)
                                                   : decode_exactly(body, vault.user_auths);
    if (decoded && build_index(vault)) return true;
    vault = {};
    return false;
}

// The pointer leads into `user_auths`, so it may go stale once kez_vault_add appends another user.
Kez_User_Auth *kez_vault_get(Kez_Vault &vault, uint32_t user_id) {
    auto it = vault.user_id_to_index.find(user_id);
    return it == vault.user_id_to_index.end() ? nullptr : &vault.user_auths[static_cast<size_t>(it->second)];
}

Kez_User_Auth *kez_vault_add(Kez_Vault &vault, uint32_t user_id) {
    if (Kez_User_Auth *existing = kez_vault_get(vault, user_id)) return existing;
    // The index is recorded before the entry is appended, while size() is still the new entry's
    // position: with 2 entries it stores 2. After emplace_back the same expression would be one
    // too high.
    vault.user_id_to_index.emplace(user_id, static_cast<int64_t>(vault.user_auths.size()));
    Kez_User_Auth &auth = vault.user_auths.emplace_back();
    auth.user_id = user_id;
    return &auth;
}

Kez_Auth_Token *kez_vault_get_token(Kez_Vault &vault, uint32_t user_id, uint64_t machine_id) {
    Kez_User_Auth *auth = kez_vault_get(vault, user_id);
    return auth ? kez_user_auth_get_token(*auth, machine_id) : nullptr;
}

Kez_Auth_Token *kez_user_auth_get_token(Kez_User_Auth &auth, uint64_t machine_id) {
    for (Kez_Auth_Token &token : auth.tokens)
        if (token.machine_id == machine_id) return &token;
    return nullptr;
}

// Replacing on a matching machine id keeps one token per machine: a new login there overwrites the
// earlier token, while the user's other machines keep theirs.
Kez_Auth_Token &kez_user_auth_add_or_replace_token(Kez_User_Auth &auth, const Kez_Auth_Token &token) {
    if (Kez_Auth_Token *existing = kez_user_auth_get_token(auth, token.machine_id)) {
        *existing = token;
        return *existing;
    }
    return auth.tokens.emplace_back(token);
}

std::optional<Kez_Auth_Token> kez_vault_generate_token(uint64_t machine_id) {
    Kez_Auth_Token token;
    if (!secure_random_bytes({reinterpret_cast<uint8_t *>(&token.hash), sizeof token.hash})) return std::nullopt;
    token.machine_id = machine_id;
    // In whole femtoseconds: ten years do not fit a double's exact range.
    const S128 lifetime = S128::from(static_cast<__int128>(KEZ_LOGIN_TOKEN_LIFETIME_SECONDS) * FEMTOSECONDS_PER_SECOND);
    token.time_expires = Timestamp128::from(timestamp_now().s128() + lifetime);
    return token;
}

uint64_t kez_vault_generate_bot_token() {
    uint64_t bot_token = 0;
    // 0 stands for "no bot token", so a random draw of 0 is thrown away and repeated. A returned 0
    // therefore means that the random source failed.
    while (bot_token == 0)
        if (!secure_random_bytes({reinterpret_cast<uint8_t *>(&bot_token), sizeof bot_token})) return 0;
    return bot_token;
}

// ---- the forms of a credential --------------------------------------------------------------------------------------

Kez_Auth_Hash kez_server_rehash(const Kez_Auth_Hash &hash) {
    uint8_t bytes[sizeof(Kez_Auth_Hash)];
    std::memcpy(bytes, &hash, sizeof bytes);  // taken whole first: `hash` may be the record written below
    uint64_t words[4];
    // Each word depends on all 32 input bytes, not just on its own quarter of them.
    for (size_t i = 0; i < 4; i++) words[i] = XXH64(bytes, sizeof bytes, KEZ_REHASH_SEEDS[i]);
    return {words[0], words[1], words[2], words[3]};
}

int kez_vault_stretch_password(const Kez_Auth_Hash &sent, uint64_t server_uid, uint32_t user_id,
                               Kez_Auth_Hash &stored) {
    Kez_Auth_Hash rehashed = kez_server_rehash(sent);
    // The salt is the prefix, then 8 bytes of server uid, then 4 bytes of user id, so the same
    // password gets different stored forms for different users or servers. Changing this layout,
    // the prefix or the iteration count would stop stored hashes from matching.
    uint8_t salt[KEZ_VAULT_PASSWORD_SALT_PREFIX.size() + sizeof server_uid + sizeof user_id];
    std::memcpy(salt, KEZ_VAULT_PASSWORD_SALT_PREFIX.data(), KEZ_VAULT_PASSWORD_SALT_PREFIX.size());
    std::memcpy(salt + KEZ_VAULT_PASSWORD_SALT_PREFIX.size(), &server_uid, sizeof server_uid);
    std::memcpy(salt + KEZ_VAULT_PASSWORD_SALT_PREFIX.size() + sizeof server_uid, &user_id, sizeof user_id);
    int error = mbedtls_bridge_pkcs5_pbkdf2_hmac_ext(
        MBEDTLS_MD_SHA256, reinterpret_cast<const unsigned char *>(&rehashed), sizeof rehashed, salt, sizeof salt,
        KEZ_VAULT_PASSWORD_ITERATIONS, sizeof stored, reinterpret_cast<unsigned char *>(&stored));
    // Wiped whether or not the derivation succeeded; unlike a plain memset, this call is made not
    // to be optimized away. `stored` is meaningful only when the returned error is 0.
    mbedtls_platform_zeroize(&rehashed, sizeof rehashed);
    return error;
}

void kez_vault_log_stretch_failure(int error) {
    kez_log(Kez_Log_Level::ERROR, "Failed to derive a password's stored form (error: %)", mbedtls_error_tprint(error));
}

// Logs a failure and returns no value, so a half-made hash cannot be mistaken for a stored one.
std::optional<Kez_Auth_Hash> kez_vault_password_hash(const Kez_Auth_Hash &sent, uint64_t server_uid,
                                                     uint32_t user_id) {
    Kez_Auth_Hash stored;
    const int error = kez_vault_stretch_password(sent, server_uid, user_id, stored);
    if (error != 0) {
        kez_vault_log_stretch_failure(error);
        return std::nullopt;
    }
    return stored;
}

bool kez_auth_hash_equal_constant_time(const Kez_Auth_Hash &x, const Kez_Auth_Hash &y) {
    // All four words are combined before the one test, with no early exit, so the time taken does
    // not tell how many leading words matched.
    const uint64_t difference = (x.a ^ y.a) | (x.b ^ y.b) | (x.c ^ y.c) | (x.d ^ y.d);
    return difference == 0;
}

bool kez_auth_hash_is_zero(const Kez_Auth_Hash &hash) { return (hash.a | hash.b | hash.c | hash.d) == 0; }

// ---- the bot token --------------------------------------------------------------------------------------------------

std::string kez_bot_token_tprint(uint64_t bot_token) {
    std::string text(KEZ_BOT_TOKEN_TEXT_LENGTH, '-');
    size_t at = 0;
    for (int shift = 60; shift >= 0; shift -= 4) {
        // The text starts out as all dashes, and these positions are skipped to leave one after
        // every four digits. 0x123456789abcdef0 becomes "1234-5678-9abc-def0": 16 digits and 3
        // dashes, 19 characters in all.
        if (at == 4 || at == 9 || at == 14) at++;
        text[at++] = "0123456789abcdef"[(bot_token >> shift) & 0xf];
    }
    return text;
}

Kez_Bot_Token_Parse kez_to_bot_token(std::string_view text) {
    if (text.size() != KEZ_BOT_TOKEN_TEXT_LENGTH) return {};
    uint64_t value = 0;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (i == 4 || i == 9 || i == 14) {
            if (c != '-') return {};
            continue;
        }
        uint64_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint64_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint64_t>(c - 'A' + 10);
        else return {};
        // Each digit moves the earlier ones up by 4 bits: "3" then "f" gives 3 * 16 + 15 = 63. The
        // fixed length leaves exactly 16 digits, which fill the 64 bits without losing any.
        value = value << 4 | digit;
    }
    // All zeros is well formed but would read as having no token, so it is refused like a
    // malformed text.
    if (value == 0) return {};
    return {true, value};
}
