// The credential vault: the forms of a credential (rehash, stored password, bot token text), the file `vault.db` as
// the server's start-up loads it (current, data version 8, damaged, missing) and as the login steps write it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Vault.h"
#include "server_admin_fixture.h"

namespace {

// A vault.db image: the header with data version `dv`, then the body.
template <class T>
std::string vault_file(uint32_t dv, const T &body) {
    // The body is serialised apart from the header, so every offset used in these tests counts 7
    // bytes of header ("dvb" and a 4-byte version) before the body begins.
    std::vector<uint8_t> pool;
    EXPECT_TRUE(write_binary(pool, body));
    std::string file = "dvb";
    // The version goes in as its raw bytes in memory order. The upgrade test relies on this when
    // it reads the version from byte 3 alone.
    file.append(reinterpret_cast<const char *>(&dv), 4);
    file.append(reinterpret_cast<const char *>(pool.data()), pool.size());
    return file;
}

// Builds an entry whose contents follow from its arguments, so a test can name any value again
// later. For example, `entry(3, 3)` holds tokens for machines `test_word(200)` to `test_word(202)`
// with hashes from seeds 330 to 332. Machine ids repeat between users, while the hashes differ as
// long as a user has at most ten tokens.
Kez_User_Auth entry(uint32_t user_id, int tokens) {
    Kez_User_Auth auth;
    auth.user_id = user_id;
    auth.password_hash = test_password(100 + user_id);
    for (int i = 0; i < tokens; i++)
        auth.tokens.push_back({test_word(200 + i), test_password(300 + user_id * 10 + i), timestamp_from_unix(2'000'000'000)});
    return auth;
}

} // namespace

// A rehash has to be repeatable, because a hash sent later can only be recognised by computing the
// same value again.
TEST(Vault, RehashIsFixedWordByWordAndMayWorkInPlace) {
    const Kez_Auth_Hash sent = test_password(1);
    const Kez_Auth_Hash stored = kez_server_rehash(sent);
    EXPECT_EQ(stored, kez_server_rehash(sent));
    EXPECT_NE(stored, sent);
    // Four distinct seeds: no two words alike, and one changed input word changes every output word.
    EXPECT_TRUE(stored.a != stored.b && stored.b != stored.c && stored.c != stored.d && stored.a != stored.d);
    Kez_Auth_Hash other = sent;
    // Only the lowest bit of the last word changes, so a difference in `a`, `b` and `c` shows that
    // the words are mixed with each other and not hashed one by one.
    other.d ^= 1;
    const Kez_Auth_Hash changed = kez_server_rehash(other);
    EXPECT_TRUE(changed.a != stored.a && changed.b != stored.b && changed.c != stored.c && changed.d != stored.d);
    Kez_Auth_Hash in_place = sent;
    // The result overwrites its own input, which must still give the same hash as writing to a
    // separate variable.
    in_place = kez_server_rehash(in_place);
    EXPECT_EQ(stored, in_place);

    // Tokens are the same token by their hashes alone; the constant-time comparison agrees with ==.
    Kez_Auth_Token x{1, stored, timestamp_from_unix(1)};
    Kez_Auth_Token y{2, stored, timestamp_from_unix(2)};
    EXPECT_EQ(x, y);
    EXPECT_TRUE(kez_auth_hash_equal_constant_time(stored, in_place));
    EXPECT_FALSE(kez_auth_hash_equal_constant_time(stored, changed));
}

// The same sent hash is stored under different server and user ids, with one input changed at a
// time, so each inequality can be blamed on a single part of the salt.
TEST(Vault, StoredPasswordIsSaltedByServerAndUser) {
    const Kez_Auth_Hash sent = test_password(2);
    const Kez_Auth_Hash stored = *kez_vault_password_hash(sent, 77, 1);
    EXPECT_EQ(stored, *kez_vault_password_hash(sent, 77, 1));
    EXPECT_NE(stored, sent);
    // The stored form must also differ from the plain rehash, which takes neither the server nor
    // the user into account.
    EXPECT_NE(stored, kez_server_rehash(sent));
    EXPECT_NE(stored, *kez_vault_password_hash(sent, 78, 1));  // another server
    EXPECT_NE(stored, *kez_vault_password_hash(sent, 77, 2));  // another user with the same password
}

TEST(Vault, NewTokensAreRandomAndLastTenYears) {
    clock_set(timestamp_from_unix(1'700'000'000));
    std::optional<Kez_Auth_Token> one = kez_vault_generate_token(42);
    std::optional<Kez_Auth_Token> two = kez_vault_generate_token(42);
    // The clock is released before the first ASSERT, because a failing ASSERT leaves the test at
    // once and would keep the clock fixed for the tests after it.
    clock_release();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(42u, one->machine_id);
    EXPECT_NE(one->hash, two->hash);
    EXPECT_FALSE(kez_auth_hash_is_zero(one->hash));
    // Ten years are counted as 3650 days without leap days: 3650 * 86400 = 315,360,000 seconds, so
    // the token expires at 2,015,360,000.
    EXPECT_EQ(timestamp_from_unix(1'700'000'000 + 3650 * 86400), one->time_expires);
    EXPECT_NE(0u, kez_vault_generate_bot_token());
    EXPECT_NE(kez_vault_generate_bot_token(), kez_vault_generate_bot_token());
}

TEST(Vault, BotTokenTextAndParse) {
    EXPECT_EQ("0000-0000-00ab-cdef", kez_bot_token_tprint(0xabcdef));
    EXPECT_EQ("0123-4567-89ab-cdef", kez_bot_token_tprint(0x0123456789abcdef));
    EXPECT_EQ("ffff-ffff-ffff-ffff", kez_bot_token_tprint(~uint64_t{0}));
    // The text has a fixed length: 16 hex digits and three dashes, with small values padded by
    // zeros.
    EXPECT_EQ(19u, kez_bot_token_tprint(1).size());
    // Jumbling is an XOR with the machine id, here 0x1234 ^ 0x55 = 0x1261. Applying the same id a
    // second time gives the token back, which is all that unjumbling needs.
    EXPECT_EQ(0x1234u ^ 0x55u, kez_bot_token_jumble(0x1234, 0x55));
    EXPECT_EQ(0x1234u, kez_bot_token_unjumble(kez_bot_token_jumble(0x1234, 0x55), 0x55));

    // Zero can stand for a refusal in this table because the parser refuses the text of the value
    // 0 as well, so no accepted token has that value.
    struct Case {
        const char *text;
        uint64_t value;  // 0: refused
    };
    const Case cases[] = {
        {"0123-4567-89ab-cdef", 0x0123456789abcdef},
        {"0000-0000-00ab-cdef", 0xabcdef},   // leading zeros
        {"0123-4567-89AB-CDEF", 0x0123456789abcdef},  // capital letters
        {"0123-4567-89ab-cdef0", 0},         // one character more
        {"0123-4567-89ab-cde", 0},           // one less
        {"01234-567-89ab-cdef", 0},          // a '-' moved by one
        {"0123-4567-89ab-cdeg", 0},          // a 'g'
        {"0000-0000-0000-0000", 0},          // the value 0
        {"0123 4567 89ab cdef", 0},
        {"+123-4567-89ab-cdef", 0},
        {"", 0},
    };
    for (const Case &c : cases) {
        Kez_Bot_Token_Parse parsed = kez_to_bot_token(c.text);
        EXPECT_EQ(c.value != 0, parsed.success) << c.text;
        // A refused text must also leave the token at 0, so a caller that reads the value never
        // sees the digits parsed before the error.
        EXPECT_EQ(c.value, parsed.bot_token) << c.text;
    }
    // The shift by 16 clears the top four hex digits, so the round trip also covers a token whose
    // first group is 0000.
    for (uint64_t value : {uint64_t{1}, test_word(1), test_word(2) >> 16})
        EXPECT_EQ(value, kez_to_bot_token(kez_bot_token_tprint(value)).bot_token);
}

TEST(Vault, FileLayoutAndDecodingExactly) {
    Kez_Vault vault;
    // User 3 stands before user 1, so a lookup that took the user id for a position, or expected
    // sorted entries, would fail below.
    vault.user_auths = {entry(3, 3), entry(1, 0)};
    vault.bot_token = test_word(9);
    const std::string file = vault_file(9, vault);
    // The 15 bytes are the 7 of the header and an 8-byte entry count. An entry without tokens
    // takes 44: user id 4, password hash 32, token count 8. Each token adds 56: machine id 8, hash
    // 32, expiry 16. The last 8 bytes are the bot token.
    ASSERT_EQ(15u + (44 + 168) + 44 + 8, file.size());  // an entry of three tokens takes 44 + 168 bytes
    int64_t t_count = 0;
    // The token count follows the id and the password hash, so it lies 4 + 32 = 36 bytes into the
    // first entry.
    std::memcpy(&t_count, file.data() + 15 + 36, 8);
    EXPECT_EQ(3, t_count);
    uint64_t bot_token = 0;
    std::memcpy(&bot_token, file.data() + file.size() - 8, 8);
    EXPECT_EQ(vault.bot_token, bot_token);

    Kez_Vault decoded;
    // The decoder gets the body without its header and is told the version separately.
    ASSERT_TRUE(kez_vault_decode(std::string_view(file).substr(7), 9, decoded));
    EXPECT_EQ(3u, decoded.user_auths[0].tokens.size());
    EXPECT_EQ(vault.bot_token, decoded.bot_token);
    // Lookups give pointers into the vault's own entries, not copies. That they work right after
    // decoding shows that the decoder also fills the index from user id to position.
    EXPECT_EQ(&decoded.user_auths[1], kez_vault_get(decoded, 1));
    EXPECT_EQ(&decoded.user_auths[0].tokens[2], kez_vault_get_token(decoded, 3, test_word(202)));
    EXPECT_EQ(nullptr, kez_vault_get_token(decoded, 3, 7));
    EXPECT_EQ(nullptr, kez_vault_get(decoded, 2));

    // Anything but exactly one vault is refused and leaves nothing: bytes left over, a count read back as empty
    // because it was negative, two entries of one user, a body cut anywhere.
    const std::string body = file.substr(7);
    std::string negative_count = body;
    // The offset skips the entry count (8), the first entry (44 + 168 = 212) and the second
    // entry's id and hash (36), then takes the last byte of its token count, which holds the sign.
    negative_count[8 + 212 + 36 + 7] = static_cast<char>(0x80);  // second entry: T 0 becomes negative
    Kez_Vault twice;
    twice.user_auths = {entry(1, 0), entry(1, 1)};
    const std::vector<std::string> refused = {body + std::string(1, '\0'), negative_count,
                                              vault_file(9, twice).substr(7), std::string()};
    // `decoded` still holds the vault read successfully above, so the first refusal shows that old
    // contents are cleared and not merely left unfilled.
    for (const std::string &bytes : refused) {
        EXPECT_FALSE(kez_vault_decode(bytes, 9, decoded));
        EXPECT_TRUE(decoded.user_auths.empty() && decoded.user_id_to_index.empty() && decoded.bot_token == 0);
    }
    // Every proper prefix of the 272-byte body is tried, from no bytes up to all but the last one,
    // so no cut may happen to look like a complete vault.
    for (size_t cut = 0; cut < body.size(); cut++)
        EXPECT_FALSE(kez_vault_decode(std::string_view(body).substr(0, cut), 9, decoded)) << cut;

    // A body of data version 8 is the entries alone.
    EXPECT_TRUE(kez_vault_decode(vault_file(8, vault.user_auths).substr(7), 8, decoded));
    EXPECT_EQ(2u, decoded.user_auths.size());
    EXPECT_EQ(0u, decoded.bot_token);
    // Read as version 8, a version 9 body still has the 8 bytes of the bot token left after the
    // entries, and leftover bytes are refused.
    EXPECT_FALSE(kez_vault_decode(body, 8, decoded));
}

// The machine id is the key of a token within a user's entry: adding for a known machine
// overwrites in place, and adding for a new one appends.
TEST(Vault, AddingAndReplacingTokens) {
    Kez_Vault vault;
    Kez_User_Auth *auth = kez_vault_add(vault, 5);
    EXPECT_EQ(auth, kez_vault_add(vault, 5));  // a second add changes nothing
    EXPECT_EQ(1u, vault.user_auths.size());
    kez_user_auth_add_or_replace_token(*auth, {10, test_password(1), timestamp_from_unix(1)});
    kez_user_auth_add_or_replace_token(*auth, {11, test_password(2), timestamp_from_unix(2)});
    Kez_Auth_Token &replaced = kez_user_auth_add_or_replace_token(*auth, {10, test_password(3), timestamp_from_unix(3)});
    ASSERT_EQ(2u, auth->tokens.size());
    // The returned reference is the stored token itself, still in first position, so replacing
    // does not reorder the list.
    EXPECT_EQ(&auth->tokens[0], &replaced);
    EXPECT_EQ(test_password(3), auth->tokens[0].hash);
    EXPECT_EQ(timestamp_from_unix(3), auth->tokens[0].time_expires);
}

// ---- the file as the server keeps it -------------------------------------------------------------------------------

using Vault_File_Test = Server_Admin_Test;

TEST_F(Vault_File_Test, MissingVaultStartsEmptyAndLoginsWriteItWithMode0600) {
    ASSERT_TRUE(start()) << start_log();
    EXPECT_TRUE(server().vault.user_auths.empty());
    EXPECT_FALSE(file_exists(vault_path()));
    add_users({{0, Kez_User_Role::ADMIN, "a@b.c", "a", 0}});

    Kez_Connection *connection = connect();
    // Starting a login is enough to create the user's entry and write the file, before any
    // password has been sent.
    ASSERT_EQ(Kez_Command_Error::NONE, login_start(connection, "a@b.c", 7));
    std::string bytes = read_file(vault_path());
    EXPECT_EQ(67u, bytes.size());  // 15 + 44 + 8: one entry, no password, no token
    EXPECT_EQ(0600u, file_mode(vault_path()));

    // Completing the login stores a password hash and a token. The hash fills space the entry
    // already had, so the file grows only by the token: 67 + 56 = 123 bytes.
    password_login(connection, "a@b.c", test_password(1), 7);
    bytes = read_file(vault_path());
    ASSERT_EQ(123u, bytes.size());  // the entry now holds one token
    EXPECT_EQ(std::string(8, '\0'), bytes.substr(115));  // no bot token
    EXPECT_EQ(0600u, file_mode(vault_path()));

    // What was written loads back the same at the next start.
    Kez_Vault written;
    ASSERT_TRUE(kez_vault_decode(std::string_view(bytes).substr(7), 9, written));
    EXPECT_EQ(server().vault.user_auths[0].password_hash, written.user_auths[0].password_hash);
    EXPECT_EQ(server().vault.user_auths[0].tokens[0].hash, written.user_auths[0].tokens[0].hash);
}

TEST_F(Vault_File_Test, StoredPasswordIsNeitherTheSentHashNorItsRehash) {
    ASSERT_TRUE(start());
    add_users({{0, Kez_User_Role::ADMIN, "a@b.c", "a", 0}});
    const Kez_Auth_Hash sent = test_password(5);
    password_login(connect(), "a@b.c", sent, 7);
    const Kez_Auth_Hash stored = kez_vault_get(server().vault, 1)->password_hash;
    EXPECT_NE(sent, stored);
    EXPECT_NE(kez_server_rehash(sent), stored);
    // The user was added with id 0 and is found as user 1, so that id and the server's own uid are
    // the salts to repeat here.
    EXPECT_EQ(stored, *kez_vault_password_hash(sent, server().config.uid, 1));
    // Nor does the file hold either of them.
    const std::string bytes = read_file(vault_path());
    for (const Kez_Auth_Hash &form : {sent, kez_server_rehash(sent)})
        EXPECT_EQ(std::string::npos, bytes.find(std::string(reinterpret_cast<const char *>(&form), sizeof form)));

    // The same hash logs in again, from another machine too.
    Kez_Connection *again = connect();
    // Machine 8 has no token yet, so this login depends on the stored password and shows that
    // salting the same sent hash again gives a match.
    ASSERT_EQ(Kez_Command_Error::NONE, login_start(again, "a@b.c", 8));
    EXPECT_EQ(Kez_Command_Error::NONE, login(again, Kez_Login_Hash_Type::PASSWORD, sent, 8));
}

TEST_F(Vault_File_Test, DataVersion8IsUpgradedAndRewrittenWithMode0600) {
    const std::vector<Kez_User_Auth> entries = {entry(1, 1), entry(2, 0)};
    const std::string old_file = vault_file(8, entries);
    write_file(vault_path(), old_file);
    // The old file is made readable by others on purpose, so the check for 0600 below proves that
    // the rewrite sets the mode and does not inherit it.
    chmod(vault_path().c_str(), 0644);

    ASSERT_TRUE(start()) << start_log();
    ASSERT_EQ(2u, server().vault.user_auths.size());
    EXPECT_EQ(0u, server().vault.bot_token);
    EXPECT_EQ(entries[0].tokens[0].hash, kez_vault_get(server().vault, 1)->tokens[0].hash);
    EXPECT_NE(std::string::npos,
              start_log().find("Loaded file " + vault_path() + " and upgraded it from data version 8 to 9"));
    const std::string new_file = read_file(vault_path());
    // The old file has 15 + 100 + 44 = 159 bytes, and the upgrade adds only the 8 of the bot
    // token, giving 167.
    ASSERT_EQ(old_file.size() + 8, new_file.size());
    EXPECT_EQ(9, new_file[3]);
    EXPECT_EQ(old_file.substr(7), new_file.substr(7, old_file.size() - 7));  // same entries, then the bot token 0
    EXPECT_EQ(0600u, file_mode(vault_path()));
}

TEST_F(Vault_File_Test, DamagedVaultStopsStartUpAndStaysAsItIs) {
    Kez_Vault vault;
    vault.user_auths = {entry(1, 2), entry(2, 1)};
    vault.bot_token = test_word(3);
    const std::string good = vault_file(9, vault);
    std::string flipped = good;
    // With a count of 3 the decoder takes a third token from the bytes of the second entry, so
    // everything after it is read out of place.
    flipped[15 + 36] ^= 0x01;  // the first entry's token count: 2 becomes 3
    std::string flipped_high = good;
    flipped_high[15 + 36 + 7] ^= 0x80;  // ... or negative
    // The text header is also 7 bytes long, so the body stays at its usual offset and only the
    // header's contents can give the file away.
    std::string text_header = "dv = 9\n" + good.substr(7);
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"one flipped byte in a token count", flipped},
        {"the token count's top byte flipped", flipped_high},
        {"cut short", good.substr(0, good.size() - 5)},
        {"one byte too many", good + "x"},
        {"empty", ""},
        {"no header", good.substr(7)},
        {"a text header", text_header},
    };
    for (const auto &[what, bytes] : damaged) {
        SCOPED_TRACE(what);
        // The logs are removed before each case, otherwise the message of an earlier case would
        // satisfy the search below.
        std::filesystem::remove_all(folder_ + "logs");
        write_file(vault_path(), bytes);
        EXPECT_FALSE(start());
        const std::string log = start_log();
        EXPECT_NE(std::string::npos,
                  log.find("[ERROR] The credential vault " + vault_path() +
                           " is damaged; restore it from a backup, or move it away to make every user choose a new "
                           "password at the next login. Aborting server launch\n"))
            << log;
        // The file must keep its bytes after the refusal, since overwriting it would destroy what
        // might still be recovered.
        EXPECT_EQ(bytes, read_file(vault_path()));
        // A start that failed still has to be taken down, so the next case begins with a fresh
        // server.
        kez_server_deinit();
        kez_server_release();
    }
    // The same vault whole starts.
    std::filesystem::remove_all(folder_ + "logs");
    write_file(vault_path(), good);
    ASSERT_TRUE(start()) << start_log();
    EXPECT_EQ(2u, server().vault.user_auths.size());
    // A vault of the current version is only read: start-up leaves the file byte for byte as it
    // was, unlike the upgrade from version 8.
    EXPECT_EQ(good, read_file(vault_path()));
}
