// The saved logins: the store's operations, kez_login.db's bytes, its mode and its loading cases.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Runtime/Log.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// Checks the saved logins both as a list in memory and as the bytes of kez_login.db. The fixture
// points the global `app` at a record with its own temporary folder; the store's functions change
// the list in that record, and saving and loading carry it to and from the file there. Tests
// compare whole entries, exact file contents, file modes and captured log lines, and put their own
// bytes in the file to reach the loading cases. This helper fills the four hash words with
// consecutive numbers, 10 giving 10, 11, 12 and 13, so that swapped words show up.
Kez_Login login(std::string host, std::string port, std::string email, uint64_t token) {
    return {std::move(host), std::move(port), std::move(email), {token, token + 1, token + 2, token + 3}};
}

// An application record reached through `app` whose folder is a fresh temporary folder.
class Login_Store : public testing::Test {
protected:
    // The members are built before this body runs, so the folder exists when its path is stored,
    // and the record is complete before `app` points to it.
    Login_Store() {
        app_record_.app_data_path = folder_.path();
        saved_app_ = app;
        app = &app_record_;
    }
    // Runs before the members are destroyed, so `app` does not point at a dead record in between.
    ~Login_Store() override { app = saved_app_; }
    std::string path() const { return folder_.path() + "kez_login.db"; }
    std::vector<Kez_Login> &logins() { return app->login_db.logins; }

    Temp_Dir folder_;
    Kez_App app_record_;
    Kez_App *saved_app_ = nullptr;
};

// Includes the set-id and sticky bits, so a comparison with 0600 covers those too. If stat fails,
// the zeroed struct gives 0, which does not equal 0600.
mode_t file_mode(const std::string &path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST_F(Login_Store, Operations) {
    enum class Op { ADD, FORGET };
    struct Step {
        Op op;
        Kez_Login login;
        // FORGET returns nothing that is checked, so its steps carry false here without meaning.
        bool changed;  // what ADD returns
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<Kez_Login> expected;
    };
    // `b` differs from `a` in the port and `c` in the case of one letter of the host. Host, port
    // and email together form the key, so these are three logins.
    const Kez_Login a = login("kez.example", "9000", "ann@example.com", 10);
    const Kez_Login b = login("kez.example", "9001", "ann@example.com", 20);
    const Kez_Login c = login("Kez.example", "9000", "ann@example.com", 30);
    // Same key as `a` with one hash word changed from 13 to 99, which makes adding it a
    // replacement in place.
    Kez_Login a_new_token = a;
    a_new_token.token_hash.d = 99;
    const Kez_Login no_token = login("", "", "", 0);
    const Kez_Login zero_hash = {"h", "1", "e", {}};
    // The order of the expected lists matters. Forgetting `a` from {a, b, c} moves `c` into the
    // free place and gives {c, b}, so positions in the store do not last across a removal.
    const Case cases[] = {
        {"same key and hash changes nothing", {{Op::ADD, a, true}, {Op::ADD, a, false}}, {a}},
        {"another hash replaces only the hash",
         {{Op::ADD, a, true}, {Op::ADD, b, true}, {Op::ADD, a_new_token, true}},
         {a_new_token, b}},
        {"port and host case make other keys", {{Op::ADD, a, true}, {Op::ADD, b, true}, {Op::ADD, c, true}}, {a, b, c}},
        {"forgetting the first moves the last into its place",
         {{Op::ADD, a, true}, {Op::ADD, b, true}, {Op::ADD, c, true}, {Op::FORGET, a, false}},
         {c, b}},
        {"forgetting the last", {{Op::ADD, a, true}, {Op::ADD, b, true}, {Op::FORGET, b, false}}, {a}},
        {"forgetting an unknown key", {{Op::ADD, a, true}, {Op::FORGET, c, false}, {Op::FORGET, b, false}}, {a}},
        {"forgetting in an empty store", {{Op::FORGET, a, false}}, {}},
        {"empty strings and an all-zero hash are an entry like any other",
         {{Op::ADD, no_token, true}, {Op::ADD, zero_hash, true}, {Op::ADD, zero_hash, false}},
         {no_token, zero_hash}},
    };
    for (const Case &k : cases) {
        // Empties the list directly, so that a case starts clean without relying on the forget
        // functions it tests.
        logins().clear();
        for (const Step &step : k.steps) {
            if (step.op == Op::ADD) EXPECT_EQ(step.changed, kez_app_add_login(app, step.login)) << k.name;
            else kez_app_forget_login(app, step.login.host, step.login.port, step.login.email);
        }
        EXPECT_EQ(k.expected, logins()) << k.name;
        // Looks the entries up by key as well, so the search is tried on the list as the steps
        // left it, moved entries included.
        for (const Kez_Login &expected : k.expected) {
            Kez_Login *found = kez_app_get_login(app, expected.host, expected.port, expected.email);
            ASSERT_NE(nullptr, found) << k.name;
            EXPECT_EQ(expected, *found) << k.name;
        }
    }
}

TEST_F(Login_Store, LookupIsByExactKey) {
    EXPECT_EQ(nullptr, kez_app_get_login(app, "", "", ""));
    // The lookups that must fail differ from this entry in one part each: the host's case, a
    // shortened port, a shortened email and the email's case.
    kez_app_add_login(app, login("host", "9000", "ann@example.com", 1));
    EXPECT_NE(nullptr, kez_app_get_login(app, "host", "9000", "ann@example.com"));
    EXPECT_EQ(nullptr, kez_app_get_login(app, "Host", "9000", "ann@example.com"));
    EXPECT_EQ(nullptr, kez_app_get_login(app, "host", "900", "ann@example.com"));
    EXPECT_EQ(nullptr, kez_app_get_login(app, "host", "9000", "ann@example.co"));
    EXPECT_EQ(nullptr, kez_app_get_login(app, "host", "9000", "ANN@example.com"));
}

TEST_F(Login_Store, ForgetAllReleasesTheStorage) {
    for (uint64_t i = 0; i < 5; i++) kez_app_add_login(app, login("h" + std::to_string(i), "1", "e", i));
    kez_app_forget_logins(app);
    EXPECT_TRUE(logins().empty());
    // An empty list is not enough: the capacity must be 0 as well, which clear() alone would not
    // bring about.
    EXPECT_EQ(0u, logins().capacity());
    // Forgetting in a store already emptied must do no harm, and the add after it shows that the
    // store still works.
    kez_app_forget_logins(app);
    EXPECT_TRUE(kez_app_add_login(app, login("h", "1", "e", 1)));
}

TEST_F(Login_Store, FileBytesAndMode) {
    // Whatever the umask allows, the file holds tokens and is for its owner only.
    const mode_t old_umask = umask(0);
    // An empty store is still written as a file: 7 bytes of header and an 8-byte count of 0 make
    // 15.
    ASSERT_TRUE(kez_app_save_login_db(app));
    // The length is passed because the text contains zero bytes; without it the string would end
    // at the first one.
    EXPECT_EQ(std::string("dvb\x09\0\0\0\0\0\0\0\0\0\0\0", 15), read_file(path()));
    EXPECT_EQ(0600u, file_mode(path()));

    // The file now exists with a wider mode, so the second save has to narrow it; a mode that is
    // applied only on creation would not pass.
    chmod(path().c_str(), 0644);
    logins() = {{"h", "90", "e@x", {1, 2, 3, 0x0102030405060708}}};
    ASSERT_TRUE(kez_app_save_login_db(app));
    // The umask belongs to the whole process, so it is put back once both saves are done.
    umask(old_umask);
    EXPECT_EQ(0600u, file_mode(path()));
    // After the header come the count, then for the entry three strings, each an 8-byte length and
    // its bytes without a terminator, and four 8-byte words. Numbers are stored lowest byte first,
    // which the last word shows: 0x0102030405060708 begins with 08. In all 7 + 8 + 9 + 10 + 11 +
    // 32 = 77 bytes.
    const std::string expected = std::string("dvb\x09\0\0\0", 7) + std::string("\x01\0\0\0\0\0\0\0", 8) +
                                 std::string("\x01\0\0\0\0\0\0\0h", 9) + std::string("\x02\0\0\0\0\0\0\0" "90", 10) +
                                 std::string("\x03\0\0\0\0\0\0\0e@x", 11) + std::string("\x01\0\0\0\0\0\0\0", 8) +
                                 std::string("\x02\0\0\0\0\0\0\0", 8) + std::string("\x03\0\0\0\0\0\0\0", 8) +
                                 std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
    EXPECT_EQ(expected, read_file(path()));
}

TEST_F(Login_Store, SavedLoginsLoadBack) {
    logins() = {login("a", "1", "x", 7), login("b", "2", "y", 0), {"", "", "", {}}};
    // A copy taken before the list is cleared, to compare with what the load brings back.
    const std::vector<Kez_Login> saved = logins();
    ASSERT_TRUE(kez_app_save_login_db(app));
    logins().clear();
    Log_Capture log;
    kez_app_load_login_db(app);
    EXPECT_EQ(saved, logins());
    // Loading a file of the current version says nothing in the log.
    EXPECT_TRUE(log.lines.empty()) << log.text();
}

TEST_F(Login_Store, LoadingCases) {
    const std::string empty_store = std::string("dvb\x09\0\0\0\0\0\0\0\0\0\0\0", 15);
    // One entry: 15 bytes of header and count, three strings of 8 + 1 bytes each, and 32 bytes of
    // hash, 74 in all. The cases below are cut from it or put together around it, with substr(7)
    // being what follows the header.
    const std::string one_login = std::string("dvb\x09\0\0\0\x01\0\0\0\0\0\0\0", 15) +
                                  std::string("\x01\0\0\0\0\0\0\0h\x01\0\0\0\0\0\0\0p\x01\0\0\0\0\0\0\0e", 27) +
                                  std::string(32, '\x05');
    struct Case {
        const char *name;
        std::string content;  // empty: no file
        std::vector<std::string> log;  // besides the damage line
        std::string after;  // the file's content afterwards; empty: no file
        size_t logins;
        bool damaged = false;  // logged as "... is damaged at byte ..." first
    };
    const std::string upgraded_8 = "Loaded file " + path() + " and upgraded it from data version 8 to 9";
    const std::string failed = "Failed to load " + path();
    // Version 8 is the one case in which loading rewrites the file. Damaged files keep their bytes
    // while the store stays empty, and a file of version 10 loads its entry and is left as it is.
    const Case cases[] = {
        {"no file: nothing is written", "", {}, "", 0},
        {"current version", one_login, {}, one_login, 1},
        {"data version 8 is replaced by an empty store", std::string("dvb\x08\0\0\0", 7) + one_login.substr(7),
         {upgraded_8}, empty_store, 0},
        {"no valid header is damage, not an older version", "garbage that is no header", {failed},
         "garbage that is no header", 0, true},
        {"truncated body leaves the store empty and the file alone", one_login.substr(0, one_login.size() - 1),
         {failed}, one_login.substr(0, one_login.size() - 1), 0, true},
        {"a count larger than the file", std::string("dvb\x09\0\0\0\xff\xff\xff\x7f\0\0\0\0", 15), {failed},
         std::string("dvb\x09\0\0\0\xff\xff\xff\x7f\0\0\0\0", 15), 0, true},
        {"bytes after the last login", one_login + "x", {failed}, one_login + "x", 0, true},
        {"a newer version is read like the current one", std::string("dvb\x0a\0\0\0", 7) + one_login.substr(7), {},
         std::string("dvb\x0a\0\0\0", 7) + one_login.substr(7), 1},
    };
    for (const Case &c : cases) {
        // Clears away the last round's file, so that the case without content really starts with
        // none.
        std::remove(path().c_str());
        if (!c.content.empty()) write_file(path(), c.content);
        logins().clear();
        Log_Capture log;
        kez_app_load_login_db(app);
        std::vector<std::string> lines = log.lines;
        // The message is matched by its beginning, so the byte position in it is not fixed by the
        // test. The line is then taken out, leaving the rest to compare with `log`.
        const bool damaged = !lines.empty() && lines[0].starts_with(path() + " is damaged at byte ");
        if (damaged) lines.erase(lines.begin());
        EXPECT_EQ(c.damaged, damaged) << c.name << "\n" << log.text();
        EXPECT_EQ(c.log, lines) << c.name;
        EXPECT_EQ(c.logins, logins().size()) << c.name;
        if (c.after.empty()) {
            EXPECT_FALSE(file_exists(path())) << c.name;
        } else {
            EXPECT_EQ(c.after, read_file(path())) << c.name;
        }
    }
    // The decoded entry of the current version, field by field.
    write_file(path(), one_login);
    logins().clear();
    kez_app_load_login_db(app);
    // The 32 hash bytes are all 5, so each word comes out the same whatever the byte order;
    // FileBytesAndMode is the test that fixes the order.
    const uint64_t word = 0x0505050505050505;
    EXPECT_EQ(std::vector<Kez_Login>{(Kez_Login{"h", "p", "e", {word, word, word, word}})}, logins());
}

// Only a regular file of a sane size is read: a folder, a FIFO (which would wait for a writer forever) and a huge
// sparse file (which would be allocated whole) are refused at once, and the store stays empty.
TEST_F(Login_Store, UnreadableFileLeavesTheStoreEmpty) {
    struct Case {
        const char *name;
        // Puts the object at the given path, which must be free at that moment.
        std::function<void(const std::string &)> make;
        std::string reason;
    };
    const Case cases[] = {
        {"a folder", [](const std::string &p) { mkdir(p.c_str(), 0700); }, path() + " is not a regular file"},
        {"a FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0600); }, path() + " is not a regular file"},
        {"a 1 TiB sparse file",
         [](const std::string &p) {
             write_file(p, "dvb\x09");
             // Sets the size without writing the content: 1 << 40 is the 1099511627776 in the
             // expected message, far above the limit of 16777216.
             std::filesystem::resize_file(p, uintmax_t{1} << 40);
         },
         path() + " holds 1099511627776 bytes, more than the 16777216 bytes such a file may hold"},
    };
    for (const Case &c : cases) {
        // Removes what the round before left, be it a folder, a FIFO or a file.
        std::filesystem::remove(path());
        c.make(path());
        Log_Capture log;
        kez_app_load_login_db(app);
        // The exact reason comes first and the general failure second. Comparing the whole list
        // also rules out further lines.
        EXPECT_EQ((std::vector<std::string>{c.reason, "Failed to read " + path()}), log.lines) << c.name;
        EXPECT_TRUE(logins().empty()) << c.name;
    }
}

// A file that others could read is narrowed when it is loaded, not only when it is next saved.
TEST_F(Login_Store, WideFileIsNarrowedOnLoad) {
    logins() = {login("a", "1", "x", 7)};
    ASSERT_TRUE(kez_app_save_login_db(app));
    // Covers read and write bits for others and for the group; 0640 shows that access for the
    // group alone is enough to be narrowed.
    for (mode_t wide : {0644, 0666, 0640, 0604}) {
        ASSERT_EQ(0, chmod(path().c_str(), wide));
        // Emptied first, so that the count of 1 below proves that the load read the file as well
        // as changing its mode.
        logins().clear();
        kez_app_load_login_db(app);
        EXPECT_EQ(0600u, file_mode(path())) << wide;
        EXPECT_EQ(1u, logins().size());
    }
}

TEST_F(Login_Store, TokensNeverReachTheLog) {
    const std::string secret = "ann-the-secret@example.com";
    logins() = {{"h", "1", secret, {0x1111111111111111, 2, 3, 4}}};
    Log_Capture log;
    kez_app_save_login_db(app);
    logins().clear();
    kez_app_load_login_db(app);
    // Header, count and host take 15 + 9 = 24 bytes, so the cut at 30 falls inside the port's
    // 8-byte length.
    write_file(path(), read_file(path()).substr(0, 30));  // a body that fails to decode
    kez_app_load_login_db(app);
    // The failed load left the store empty, so this adds a new entry, and the forget that follows
    // removes it. Both run while the log is captured.
    kez_app_add_login(app, {"h", "1", secret, {5, 6, 7, 8}});
    kez_app_forget_login(app, "h", "1", secret);
    for (const std::string &line : log.lines) {
        EXPECT_EQ(std::string::npos, line.find(secret)) << line;
        EXPECT_EQ(std::string::npos, line.find("1229782938247303441")) << line;  // 0x1111111111111111
    }
}

} // namespace
