// The firewall of a server in the test's own process: firewall.db (its text, the data-version-8 upgrade, the expiry
// purge, a damaged file), automatic and manual blacklisting, the failed-login counters and the logins that feed them,
// the administrator's edits through the dispatcher (codes, admin actions, notifications, a failed admin-log write) and
// the FIREWALL_GET reply in parts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Firewall.h"
#include "Kez_Server.h"
#include "server_dispatch_fixture.h"

namespace {

using Error = Kez_Command_Error;
using State = Kez_Connection_State;
using Type = Kez_Command_Type;
using Role = Kez_User_Role;
using Reason = Kez_Blacklist_Reason;
using Action = Kez_Admin_Action_Type;

constexpr int64_t DAY_SECONDS = 24 * 3600;

// 2030-01-01T00:00:00Z
Timestamp128 year_2030() { return timestamp_from_unix(1'893'456'000); }

// `seconds` later, exactly.
Timestamp128 plus_seconds(Timestamp128 time, int64_t seconds) {
    // The sum is done on the 128-bit femtosecond count, so a result can be compared with EXPECT_EQ
    // and no tolerance. Sixty-four bits would not do: 30 days are 2,592,000 seconds, about 2.6e21
    // femtoseconds, and a signed 64-bit integer ends near 9.2e18.
    return Timestamp128::from(time.s128() + S128::from(seconds) * S128::from(FEMTOSECONDS_PER_SECOND));
}

// The same low_high form in which firewall.db stores time_expires, so a test can splice a time
// into a file it writes by hand.
std::string text_of(Timestamp128 time) { return std::to_string(time.low) + "_" + std::to_string(time.high); }

// The address an action of the firewall carries.
std::string action_ip(const Kez_Admin_Action &action) {
    // The address is read from the member of data that belongs to the action's type. Any other
    // type yields a text that is no address, so a comparison fails with a readable message.
    switch (action.type) {
    case Action::WHITELIST_ADD: return action.data.whitelist_add.ip;
    case Action::WHITELIST_REMOVE: return action.data.whitelist_remove.ip;
    case Action::BLACKLIST_ADD: return action.data.blacklist_add.ip;
    case Action::BLACKLIST_REMOVE: return action.data.blacklist_remove.ip;
    default: return "(not a firewall action)";
    }
}

// Adds firewall helpers to the dispatcher fixture. Edits go out as requests on admin_, and
// observer_ shows who was told of them. A test that uses edit() or observed() must call
// add_administrator() first.
class Server_Firewall : public Server_Dispatch_Test {
protected:
    std::string firewall_path() const { return folder_ + "firewall.db"; }

    // The administrator (user 1) on a connection of its own, and another connection of its that watches for
    // notifications.
    void add_administrator() {
        // Must be the first user of the test: the two open() calls below, and the checks on
        // action.user_id, count on it getting id 1.
        add_user(Role::ADMIN, "admin@kez.test");
        // Opened before the observer and before a test's own connections, because the expected log
        // lines hold connection numbers: "[conn:1]" is the administrator, and the next connection
        // after the observer is "[conn:3]".
        admin_ = open(State::AUTHENTICATED, 1);
        observer_ = open(State::AUTHENTICATED, 1);
    }

    // Only builds the request, so that a test can also send it from a connection without
    // administrator rights.
    Kez_Command_Request edit_request(Kez_Connection *connection, const std::string &ip, bool is_adding,
                                     bool to_whitelist) {
        Kez_Command_Request edit = request(connection, Type::FIREWALL_EDIT);
        // Filled by position: address, is_adding, to_whitelist. The two flags are both bool, so
        // swapping them would still compile and would turn a blacklist add into a whitelist
        // removal.
        edit.data.firewall_edit = {ip, is_adding, to_whitelist};
        return edit;
    }
    Error edit(const std::string &ip, bool is_adding, bool to_whitelist) {
        return answer(admin_, edit_request(admin_, ip, is_adding, to_whitelist)).error;
    }
    // ADMIN_LOG_CHANGED notifications the observer has received since the last look.
    std::vector<Kez_Notification> observed() { return notifications_in(sent(observer_)); }

    // Every part of one FIREWALL_GET.
    std::vector<Kez_Firewall_Get_Response> get_firewall(Kez_Connection *connection) {
        // The request is queued rather than sent through answer(), because the reply may come in
        // several messages and each of them is wanted.
        connection->requests.push(request(connection, Type::FIREWALL_GET));
        std::vector<Kez_Firewall_Get_Response> parts;
        // The request has to stay queued until its last part is out, so an empty queue ends the
        // loop. The limit of 1000 passes keeps a reply that never finishes from hanging the test.
        // The counter hides the fixture's method of the same name, hence this->pass.
        for (int pass = 0; pass < 1000 && connection->requests.count > 0; pass++)
            for (Kez_Network_Message &message : this->pass(connection))
                if (message.type == Kez_Network_Message_Type::RESPONSE) {
                    EXPECT_EQ(Error::NONE, message.response.error);
                    parts.push_back(std::move(message.response.data.firewall_get));
                }
        return parts;
    }

    // The firewall a fresh load of the file gives.
    Kez_Firewall stored_firewall() {
        // kez_firewall_load() fills server().firewall itself, so the live state is moved aside
        // first and moved back afterwards. The caller can then compare file and memory. The load
        // is the real one, so it would also purge expired entries from the file.
        Kez_Firewall kept = std::move(server().firewall);
        EXPECT_TRUE(kez_firewall_load(&server()));
        Kez_Firewall loaded = std::move(server().firewall);
        server().firewall = std::move(kept);
        return loaded;
    }

    // Null until add_administrator() has run; the same goes for observer_.
    Kez_Connection *admin_ = nullptr;
    Kez_Connection *observer_ = nullptr;
};

// The server starts on a folder the test has prepared.
class Server_Firewall_Load : public Server_Firewall {
protected:
    // gtest constructs the fixture before it calls SetUp, so the flag is in place in time. The
    // test then writes its file and calls start_server() itself, in that order.
    Server_Firewall_Load() { start_in_set_up_ = false; }
    void write_firewall(const std::string &text) { write_file(firewall_path(), text); }
};

} // namespace

// Pins the exact layout of the file, then loads it back. A string is written as its byte count, a
// colon and its bytes (10.0.*.* has 8), a list starts with its number of entries, and a line with
// a dash closes each entry.
TEST_F(Server_Firewall, FileTextByteForByte) {
    server().firewall.whitelist = {{"10.0.*.*"}};
    server().firewall.blacklist = {{"1.2.3.4", year_2030(), Reason::MANUALLY_ADDED}};
    server().firewall.failed_logins = {{"5.6.7.8", year_2030(), 3}};  // memory only
    ASSERT_TRUE(kez_firewall_save(&server()));
    // The failed-login counter set above has no place in the expected text, and MANUALLY_ADDED is
    // stored as 0.
    EXPECT_EQ(read_file(firewall_path()), "dv = 9\n"
                                          "firewall\n"
                                          " whitelist = 1\n"
                                          "  ip = 8:10.0.*.*\n"
                                          " -\n"
                                          " blacklist = 1\n"
                                          "  ip = 7:1.2.3.4\n"
                                          "  time_expires = 5796105474138734592_103413\n"
                                          "  reason = 0\n"
                                          " -\n");
    Kez_Firewall loaded = stored_firewall();
    EXPECT_EQ(loaded.whitelist, server().firewall.whitelist);
    EXPECT_EQ(loaded.blacklist, server().firewall.blacklist);
    EXPECT_TRUE(loaded.failed_logins.empty());
}

// The reasons are renumbered on the way from 8 to 9: old 4 becomes LOGIN_FAILED, old 2
// MESSAGE_SIZE_INVALID and old 3 MANUALLY_ADDED, while entries with old 0 are dropped.
TEST_F(Server_Firewall_Load, DataVersion8IsUpgraded) {
    const Timestamp128 later = timestamp_add_seconds(timestamp_now(), 30 * DAY_SECONDS);
    const Timestamp128 earlier = timestamp_add_seconds(timestamp_now(), -60);
    write_firewall("dv = 8\n"
                   "firewall\n"
                   " whitelist = 1\n"
                   "  ip = 8:10.0.*.*\n"
                   " -\n"
                   " blacklist = 5\n"
                   "  ip = 7:1.1.1.1\n  time_expires = " + text_of(later) + "\n  reason = 0\n -\n"
                   "  ip = 7:2.2.2.2\n  time_expires = " + text_of(earlier) + "\n  reason = 4\n -\n"
                   "  ip = 7:3.3.3.3\n  time_expires = " + text_of(later) + "\n  reason = 4\n -\n"
                   "  ip = 7:4.4.4.4\n  time_expires = " + text_of(later) + "\n  reason = 2\n -\n"
                   "  ip = 7:5.5.5.5\n  time_expires = " + text_of(later) + "\n  reason = 3\n -\n"
                   " built_from_admin_log_index_count = 12\n");
    ASSERT_TRUE(start_server()) << start_log();
    EXPECT_EQ(server().firewall.whitelist, (std::vector<Kez_Whitelist_Entry>{{"10.0.*.*"}}));
    // The retired reason and the expired entry are gone; the others carry the reasons' new numbers.
    const std::vector<Kez_Blacklist_Entry> expected = {{"3.3.3.3", later, Reason::LOGIN_FAILED},
                                                       {"4.4.4.4", later, Reason::MESSAGE_SIZE_INVALID},
                                                       {"5.5.5.5", later, Reason::MANUALLY_ADDED}};
    EXPECT_EQ(server().firewall.blacklist, expected);
    // The upgraded form is written back during the start. The second load below therefore reads
    // version 9, and getting the same reasons shows that the numbers are not mapped twice.
    EXPECT_TRUE(read_file(firewall_path()).starts_with("dv = 9\nfirewall\n"));
    EXPECT_EQ(stored_firewall().blacklist, expected);
    EXPECT_NE(start_log().find("[INFO ] Loaded file " + server().path +
                               "firewall.db and upgraded it from data version 8 to 9"),
              std::string::npos)
        << start_log();
}

TEST_F(Server_Firewall_Load, ExpiredEntriesArePurgedAndTheFileRewritten) {
    const Timestamp128 later = timestamp_add_seconds(timestamp_now(), 3600);
    const Timestamp128 earlier = timestamp_add_seconds(timestamp_now(), -3600);
    // Already in the current version, so a rewrite can only come from the purge and not from an
    // upgrade. The surviving entry has an hour left and cannot run out during the test.
    const std::string file = "dv = 9\nfirewall\n whitelist = 0\n blacklist = 2\n"
                             "  ip = 7:1.1.1.1\n  time_expires = " + text_of(earlier) + "\n  reason = 0\n -\n"
                             "  ip = 7:2.2.2.2\n  time_expires = " + text_of(later) + "\n  reason = 1\n -\n";
    write_firewall(file);
    // The inode tells whether the file was written: a save puts a new file in its place, while a
    // file left alone keeps its number. Unlike the modification time, this does not depend on how
    // fast the test runs.
    const ino_t before = file_inode(firewall_path());
    ASSERT_TRUE(start_server()) << start_log();
    EXPECT_EQ(server().firewall.blacklist,
              (std::vector<Kez_Blacklist_Entry>{{"2.2.2.2", later, Reason::LOGIN_FAILED}}));
    EXPECT_NE(file_inode(firewall_path()), before);
    EXPECT_EQ(read_file(firewall_path()).find("1.1.1.1"), std::string::npos);

    // Nothing to purge: the file is left alone.
    const ino_t kept = file_inode(firewall_path());
    ASSERT_TRUE(kez_firewall_load(&server()));
    EXPECT_EQ(file_inode(firewall_path()), kept);
}

TEST_F(Server_Firewall_Load, DamagedFileStopsTheStartAndStaysAsItWas) {
    // The first text promises three entries and a string of 99 bytes, but ends after a few. The
    // second holds zero bytes, so its length of 9 is given explicitly; without it the string would
    // end at the first of them.
    for (const std::string &damaged : {std::string("dv = 9\nfirewall\n whitelist = 3\n  ip = 99:1.2\n"),
                                      std::string("dvb\x09\x00\x00\x00\x01\x02", 9)}) {
        write_firewall(damaged);
        EXPECT_FALSE(start_server());
        EXPECT_NE(start_log().find("Failed to read " + folder_ + "firewall.db"), std::string::npos) << start_log();
        // A start that fails must not replace the file with an empty firewall, since the entries
        // in it would be lost.
        EXPECT_EQ(read_file(firewall_path()), damaged);
        // The loop starts a server once per damaged text within a single test, so the failed one
        // is torn down before the next round.
        kez_server_deinit();
        kez_server_release();
    }
}

TEST_F(Server_Firewall, AutomaticBlacklistingFollowsTheSwitchWhileManualAlwaysWorks) {
    add_administrator();
    Kez_Connection *peer = open(State::AUTHENTICATING, 0, "10.0.0.9");
    // With the switch off, an automatic entry is dropped quietly: the call still answers NONE, but
    // the list stays empty and nobody is notified. The administrator's edit below goes through
    // regardless.
    server().config.firewall_enabled = false;
    EXPECT_EQ(Error::NONE, kez_server_add_blacklist(&server(), peer, "10.0.0.9", Reason::MESSAGE_SIZE_INVALID));
    EXPECT_TRUE(server().firewall.blacklist.empty());
    EXPECT_TRUE(observed().empty());
    EXPECT_EQ(Error::NONE, edit("10.0.0.8", true, false));
    ASSERT_EQ(1u, server().firewall.blacklist.size());
    EXPECT_EQ(1u, observed().size());

    server().config.firewall_enabled = true;
    // Taken before the call, so the time measured from it to the expiry cannot come out shorter
    // than the duration the server added.
    const Timestamp128 now = timestamp_now();
    EXPECT_EQ(Error::NONE, kez_server_add_blacklist(&server(), peer, "10.0.0.9", Reason::MESSAGE_TYPE_INVALID));
    ASSERT_EQ(2u, server().firewall.blacklist.size());
    const Kez_Blacklist_Entry &entry = server().firewall.blacklist[1];
    EXPECT_EQ(Reason::MESSAGE_TYPE_INVALID, entry.reason);
    // 3,650,000 days are about 10,000 years, which makes the entry permanent in practice. A ban
    // for failed logins lasts only 30 days.
    EXPECT_GE(timestamp_seconds_between(now, entry.time_expires), 3'650'000.0 * DAY_SECONDS);
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, "[conn:3] Added '10.0.0.9' to IP blacklist (MESSAGE_TYPE_INVALID)"))
        << capture().text();
    // No admin action for an automatic entry, but the others hear of it all the same.
    EXPECT_EQ(Action::BLACKLIST_ADD, server().admin_log.actions.back().type);
    EXPECT_EQ("10.0.0.8", action_ip(server().admin_log.actions.back()));
    std::vector<Kez_Notification> heard = observed();
    ASSERT_EQ(1u, heard.size());
    // The entry was not made by a user, so the notification carries 0. After an administrator's
    // edit it carries that user's id.
    EXPECT_EQ(0u, heard[0].data.admin_log_changed.user_id);
    // An automatic entry reaches the file at once as well, so it survives a restart.
    EXPECT_EQ(stored_firewall().blacklist, server().firewall.blacklist);
}

TEST_F(Server_Firewall, FailedLoginWindow) {
    // From here on time moves only through clock_advance(), which lets the expiry times below be
    // checked exactly.
    clock_set(timestamp_now(), 1000);
    Kez_Connection *guesser = open(State::AUTHENTICATING, 0, "10.0.0.7");
    Kez_Connection *other = open(State::AUTHENTICATING, 0, "10.0.0.8");
    // A reference to the live list, not a copy, so each check sees the state after the latest
    // failure.
    const std::vector<Kez_Failed_Login> &counters = server().firewall.failed_logins;
    kez_server_register_failed_login(&server(), other);

    // Each failure restarts the 1200-second window, so nine failures 1199 seconds apart all count
    // although they span 9592 seconds. The other address failed once at second 0 and its window
    // ends at 1200: it is still listed at 1199, the second failure, and gone at 2398, the third.
    for (int failure = 1; failure < 10; failure++) {
        kez_server_register_failed_login(&server(), guesser);
        // The other's window has ended by the third failure: its counter goes.
        ASSERT_EQ(failure <= 2 ? 2u : 1u, counters.size()) << failure;
        EXPECT_EQ(failure, counters.back().num_failed_attempts);
        EXPECT_EQ(plus_seconds(timestamp_now(), 1200), counters.back().time_expires);
        clock_advance(1199);
    }
    EXPECT_TRUE(server().firewall.blacklist.empty());
    const Timestamp128 tenth = timestamp_now();
    // The tenth failure in a row turns the counter into a blacklist entry that ends 30 days after
    // this very failure, and the counter itself is removed.
    kez_server_register_failed_login(&server(), guesser);
    EXPECT_TRUE(counters.empty());
    ASSERT_EQ(1u, server().firewall.blacklist.size());
    EXPECT_EQ((Kez_Blacklist_Entry{"10.0.0.7", plus_seconds(tenth, 30 * DAY_SECONDS), Reason::LOGIN_FAILED}),
              server().firewall.blacklist[0]);

    // A gap of more than 20 minutes starts the count again.
    kez_server_register_failed_login(&server(), other);
    kez_server_register_failed_login(&server(), other);
    EXPECT_EQ(2, counters[0].num_failed_attempts);
    // One second more than the window. The next failure gives 1 and not 3, so the old counter was
    // discarded rather than continued.
    clock_advance(1201);
    kez_server_register_failed_login(&server(), other);
    ASSERT_EQ(1u, counters.size());
    EXPECT_EQ(1, counters[0].num_failed_attempts);

    // Loopback is never blacklisted, nor anyone while the firewall is off; the counter goes all the same.
    Kez_Connection *local = open(State::AUTHENTICATING, 0, "127.0.0.1");
    Kez_Connection *off = open(State::AUTHENTICATING, 0, "10.0.0.6");
    // Ten failures are enough for a ban, as seen above, so only the loopback exemption, and in the
    // next loop the switch, can prevent one here.
    for (int failure = 0; failure < 10; failure++) kez_server_register_failed_login(&server(), local);
    server().config.firewall_enabled = false;
    for (int failure = 0; failure < 10; failure++) kez_server_register_failed_login(&server(), off);
    EXPECT_EQ(1u, server().firewall.blacklist.size());
    // What remains is the single counter of 10.0.0.8. The clock has not moved since its last
    // failure, so its window is still open.
    ASSERT_EQ(1u, counters.size());
    EXPECT_EQ("10.0.0.8", counters[0].ip);
}

TEST_F(Server_Firewall, EveryWrongCredentialIsAFailedLogin) {
    add_administrator();
    Kez_Connection *first = connect();
    first->socket.host = "10.0.0.3";
    password_login(first, "admin@kez.test", test_password(1), 50);
    get_bot_token(admin_, true);

    struct Case {
        const char *email;
        Kez_Login_Hash_Type type;
        Kez_Auth_Hash hash;
        Error error;
    };
    const Case cases[] = {
        {"admin@kez.test", Kez_Login_Hash_Type::PASSWORD, test_password(2), Error::LOGIN_INVALID_PASSWORD},
        {"admin@kez.test", Kez_Login_Hash_Type::TOKEN, test_password(3), Error::INVALID_AUTH_TOKEN},
        {"bot", Kez_Login_Hash_Type::BOT_TOKEN, test_password(4), Error::INVALID_BOT_TOKEN},
        {"admin@kez.test", Kez_Login_Hash_Type::PASSWORD, test_password(1), Error::NONE},
    };
    int32_t failures = 0;
    for (const Case &c : cases) {
        Kez_Connection *connection = connect();
        connection->socket.host = "10.0.0.3";
        ASSERT_EQ(Error::NONE, login_start(connection, c.email, 50));
        EXPECT_EQ(c.error, login(connection, c.type, c.hash, 50)) << c.email;
        // The expected count runs 1, 2, 3, 3: the last login succeeds, and it neither adds to the
        // counter nor clears it.
        if (c.error != Error::NONE) failures++;
        ASSERT_EQ(1u, server().firewall.failed_logins.size());
        EXPECT_EQ(failures, server().firewall.failed_logins[0].num_failed_attempts);
    }
}

// The cases run in order on one server and build on each other, so moving or inserting one can
// change the result of those after it.
TEST_F(Server_Firewall, EditFamily) {
    add_administrator();
    // 64 colons and a digit, 65 characters in all, to be refused as invalid.
    const std::string too_long(std::string(64, ':') + "1");
    struct Case {
        std::string ip;
        bool is_adding;
        bool to_whitelist;
        Error error;
        std::string line;  // the INFO line of a success
    };
    const Case cases[] = {
        {"", true, true, Error::IP_CANNOT_WHITELIST, ""},
        {"1.2.3", true, true, Error::IP_INVALID, ""},
        {too_long, true, true, Error::IP_INVALID, ""},
        {"10.0.0.*", true, true, Error::NONE, "Added '10.0.0.*' to IP whitelist"},
        {"10.0.0.5", true, true, Error::IP_ALREADY_WHITELISTED, ""},
        {"127.0.0.1", true, true, Error::IP_ALREADY_WHITELISTED, ""},
        {"127.0.0.1", false, true, Error::IP_ALWAYS_WHITELISTED, ""},
        {"::1", false, true, Error::IP_ALWAYS_WHITELISTED, ""},
        {"10.0.0.5", false, true, Error::IP_NOT_WHITELISTED, ""},
        {"10.0.0.*", false, true, Error::NONE, "Removed '10.0.0.*' from IP whitelist"},
        {"10.0.0.*", false, true, Error::IP_NOT_WHITELISTED, ""},
        {"", false, true, Error::WHITELIST_EMPTY, ""},
        {"", true, false, Error::IP_CANNOT_BLACKLIST, ""},
        {"127.0.0.1", true, false, Error::IP_CANNOT_BLACKLIST, ""},
        {"::1", true, false, Error::IP_CANNOT_BLACKLIST, ""},
        {"1..3.4", true, false, Error::IP_INVALID, ""},
        {"10.1.*.*", true, false, Error::NONE, "Added '10.1.*.*' to IP blacklist (MANUALLY_ADDED)"},
        {"10.1.2.3", true, false, Error::IP_ALREADY_BLACKLISTED, ""},
        {"FE80::1", true, false, Error::NONE, "Added 'FE80::1' to IP blacklist (MANUALLY_ADDED)"},
        {"fe80::1", false, false, Error::IP_NOT_BLACKLISTED, ""},  // removal compares the bytes
        {"10.1.*.*", false, false, Error::NONE, "Removed '10.1.*.*' from IP blacklist"},
        {"10.2.0.1", true, true, Error::NONE, "Added '10.2.0.1' to IP whitelist"},
        {"10.2.0.2", true, true, Error::NONE, "Added '10.2.0.2' to IP whitelist"},
        {"", false, true, Error::NONE, "Removed all entries from IP whitelist"},
        {"", false, false, Error::NONE, "Removed all entries from IP blacklist"},
        {"", false, false, Error::BLACKLIST_EMPTY, ""},
    };
    // Discards what the observer has received so far, so that the first case counts only its own
    // notification.
    observed();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip + (c.is_adding ? " add" : " remove") + (c.to_whitelist ? " white" : " black"));
        const size_t actions = server().admin_log.actions.size();
        // A full copy, because a refused edit is checked against it: lists, admin log and
        // notifications must all be as they were.
        const Kez_Firewall before = server().firewall;
        capture().clear();
        EXPECT_EQ(c.error, edit(c.ip, c.is_adding, c.to_whitelist));
        std::vector<Kez_Notification> heard = observed();
        if (c.error != Error::NONE) {
            EXPECT_EQ(actions, server().admin_log.actions.size());
            EXPECT_EQ(before.whitelist, server().firewall.whitelist);
            EXPECT_EQ(before.blacklist, server().firewall.blacklist);
            EXPECT_TRUE(heard.empty());
            continue;
        }
        // A success leaves exactly one action, one notification and one log line, and both lists
        // are already in the file when the answer arrives.
        ASSERT_EQ(actions + 1, server().admin_log.actions.size());
        const Kez_Admin_Action &action = server().admin_log.actions.back();
        const Action expected = c.is_adding ? (c.to_whitelist ? Action::WHITELIST_ADD : Action::BLACKLIST_ADD)
                                            : (c.to_whitelist ? Action::WHITELIST_REMOVE : Action::BLACKLIST_REMOVE);
        EXPECT_EQ(expected, action.type);
        EXPECT_EQ(c.ip, action_ip(action));
        EXPECT_EQ(1u, action.user_id);
        ASSERT_EQ(1u, heard.size());
        EXPECT_EQ(Kez_Notification_Type::ADMIN_LOG_CHANGED, heard[0].type);
        EXPECT_EQ(1u, heard[0].data.admin_log_changed.user_id);
        EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, "[conn:1] " + c.line)) << capture().text();
        Kez_Firewall stored = stored_firewall();
        EXPECT_EQ(stored.whitelist, server().firewall.whitelist);
        EXPECT_EQ(stored.blacklist, server().firewall.blacklist);
    }
    // Read from disk into a separate object, which shows that the actions were written and not
    // just kept in memory.
    Kez_Admin_Log stored;
    ASSERT_TRUE(kez_admin_log_load(stored, folder_));
    EXPECT_EQ(stored.actions, server().admin_log.actions);

    // Only an administrator edits.
    Kez_Connection *manager = open(State::AUTHENTICATED, add_user(Role::MANAGER, "m@kez.test"));
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_ADMIN,
              answer(manager, edit_request(manager, "10.3.0.1", true, true)).error);
    // The cases above ended with the whitelist cleared, so an empty list means the manager's
    // request added nothing.
    EXPECT_TRUE(server().firewall.whitelist.empty());
}

TEST_F(Server_Firewall, ExpiredEntryGivesWayAndIsRemovedFirst) {
    add_administrator();
    const Timestamp128 now = timestamp_now();
    clock_set(now, 1000);
    ASSERT_EQ(Error::NONE, edit("10.4.0.1", true, false));
    // Set by hand because a manual entry would otherwise run practically forever. The comparison
    // is strict: an entry has expired only once now is past time_expires.
    server().firewall.blacklist[0].time_expires = now;
    EXPECT_EQ(Error::IP_ALREADY_BLACKLISTED, edit("10.4.0.1", true, false));  // expiring exactly now still blocks
    clock_set(plus_seconds(now, 1), 1001);
    EXPECT_EQ(Error::NONE, edit("10.4.0.1", true, false));
    // The expired entry no longer blocks the address but is not replaced either, so the list holds
    // both: the old one first, the new one behind it.
    ASSERT_EQ(2u, server().firewall.blacklist.size());
    // A copy and not a reference, because the removal below erases the element in front of it and
    // shifts this one.
    const Kez_Blacklist_Entry fresh = server().firewall.blacklist[1];
    EXPECT_EQ(Error::NONE, edit("10.4.0.1", false, false));
    // One removal takes out one entry, the first whose address matches, here the expired one. The
    // address therefore stays blacklisted through the fresh entry.
    EXPECT_EQ(server().firewall.blacklist, std::vector<Kez_Blacklist_Entry>{fresh});
}

TEST_F(Server_Firewall, AdminLogThatCannotBeWrittenLeavesNeitherTheChangeNorTheAction) {
    add_administrator();
    ASSERT_EQ(Error::NONE, edit("10.5.0.1", true, true));
    ASSERT_EQ(Error::NONE, edit("10.5.0.2", true, false));
    observed();
    const std::string firewall_file = read_file(firewall_path());
    const std::vector<Kez_Admin_Action> actions = server().admin_log.actions;
    // The folder does not exist, so writing the admin log fails while firewall.db can still be
    // written. That isolates the case where the firewall change has to be taken back.
    server().admin_log.file_path = folder_ + "missing/admin_log.db";
    struct Case {
        std::string ip;
        bool is_adding;
        bool to_whitelist;
        std::string line;
    };
    const Case cases[] = {
        {"10.5.0.3", true, true, "Failed to add '10.5.0.3' to IP whitelist, couldn't write to admin log"},
        {"10.5.0.4", true, false, "Failed to add '10.5.0.4' to IP blacklist, couldn't write to admin log"},
        {"10.5.0.1", false, true, "Failed to remove '10.5.0.1' from IP whitelist, couldn't write to admin log"},
        {"10.5.0.2", false, false, "Failed to remove '10.5.0.2' from IP blacklist, couldn't write to admin log"},
        {"", false, true, "Failed to remove all entries from IP whitelist, couldn't write to admin log"},
        {"", false, false, "Failed to remove all entries from IP blacklist, couldn't write to admin log"},
    };
    // Every case expects the same two entries afterwards, so each one also starts from them.
    // Unlike in EditFamily, the order does not matter.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        capture().clear();
        EXPECT_EQ(Error::INTERNAL_ERROR, edit(c.ip, c.is_adding, c.to_whitelist));
        EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR, "[conn:1] " + c.line)) << capture().text();
        EXPECT_EQ(actions, server().admin_log.actions);
        EXPECT_EQ((std::vector<Kez_Whitelist_Entry>{{"10.5.0.1"}}), server().firewall.whitelist);
        ASSERT_EQ(1u, server().firewall.blacklist.size());
        EXPECT_EQ("10.5.0.2", server().firewall.blacklist[0].ip);
        EXPECT_TRUE(observed().empty());
    }
    // Compared once after all six cases: whatever was written in between, the file must end up
    // with its old bytes.
    EXPECT_EQ(firewall_file, read_file(firewall_path()));

    // An ADMIN_LOG_SYNC does not see them either.
    Kez_Command_Request sync = request(admin_, Type::ADMIN_LOG_SYNC);
    EXPECT_EQ(static_cast<int64_t>(actions.size()),
              answer(admin_, std::move(sync)).data.admin_log_sync.server_actions_count);
}

TEST_F(Server_Firewall, ReplyInParts) {
    add_administrator();
    // An empty firewall: one part.
    std::vector<Kez_Firewall_Get_Response> parts = get_firewall(admin_);
    ASSERT_EQ(1u, parts.size());
    EXPECT_TRUE(parts[0].finished);
    EXPECT_TRUE(parts[0].whitelist.empty() && parts[0].blacklist.empty() && parts[0].failed_logins.empty());

    // 10,000 entries of 15 bytes cost 31 each: 2,106 fill a part.
    std::vector<Kez_Whitelist_Entry> &whitelist = server().firewall.whitelist;
    // Both numbers always have three digits (100 to 109 and 100 to 199), which gives each address
    // 15 bytes. Every address occurs ten times; pushing straight into the list avoids the
    // duplicate check an edit would make.
    for (int i = 0; i < 10'000; i++) whitelist.push_back({tprint("192.168.%.%", 100 + i / 1000, 100 + i % 1000 / 10)});
    for (const Kez_Whitelist_Entry &entry : whitelist) ASSERT_EQ(15u, entry.ip.size());
    server().firewall.blacklist = {{"10.6.0.1", year_2030(), Reason::MANUALLY_ADDED}};
    server().firewall.failed_logins = {{"10.6.0.2", year_2030(), 4}};

    // Driven by hand instead of through get_firewall(), because the edit has to fall between the
    // first pass and the rest of the reply.
    admin_->requests.push(request(admin_, Type::FIREWALL_GET));
    std::vector<Kez_Firewall_Get_Response> seen;
    for (int pass = 0; pass < 100 && admin_->requests.count > 0; pass++) {
        for (Kez_Network_Message &message : this->pass(admin_))
            if (message.type == Kez_Network_Message_Type::RESPONSE)
                seen.push_back(std::move(message.response.data.firewall_get));
        // An edit made while the reply runs is not part of it.
        if (pass == 0) {
            // Called directly rather than through edit(), which would send a second request on
            // admin_ while its first is still being answered.
            ASSERT_EQ(Error::NONE, kez_server_add_whitelist(&server(), observer_, "10.7.0.1"));
        }
    }
    // Four full parts carry 4 x 2106 = 8424 addresses. The fifth takes the remaining 1576 together
    // with the blacklist and the failed logins.
    ASSERT_EQ(5u, seen.size());
    std::vector<Kez_Whitelist_Entry> received;
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_LE(seen[i].whitelist.size(), 2106u) << i;
        EXPECT_EQ(i + 1 == seen.size(), seen[i].finished) << i;
        received.insert(received.end(), seen[i].whitelist.begin(), seen[i].whitelist.end());
    }
    EXPECT_EQ(2106u, seen[0].whitelist.size());
    // whitelist refers to the live list, which now has 10,001 entries. The last one is the edit
    // made during the reply, so it is left out of the comparison.
    EXPECT_EQ(std::vector<Kez_Whitelist_Entry>(whitelist.begin(), whitelist.end() - 1), received);
    EXPECT_EQ(server().firewall.blacklist, seen.back().blacklist);
    EXPECT_EQ(server().firewall.failed_logins, seen.back().failed_logins);
    // The next request sees the edit.
    parts = get_firewall(admin_);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ("10.7.0.1", parts.back().whitelist.back().ip);
}

// Without the skip, such an entry would hold up the reply forever, as no part has room for it. The
// entries around it must still arrive.
TEST_F(Server_Firewall_Load, EntryThatCanNeverFitAPartIsSkipped) {
    const std::string huge(70'000, ':');
    // Written into the file because an edit refuses addresses of this length, whereas the loader
    // accepts them.
    write_firewall("dv = 9\nfirewall\n whitelist = 3\n"
                   "  ip = 8:10.8.0.1\n -\n  ip = 70000:" + huge + "\n -\n  ip = 8:10.8.0.2\n -\n"
                   " blacklist = 1\n  ip = 70000:" + huge + "\n  time_expires = " + text_of(year_2030()) +
                   "\n  reason = 0\n -\n");
    ASSERT_TRUE(start_server()) << start_log();
    // Only after the start, since users and connections need a running server.
    add_administrator();
    // The huge entry is loaded and kept in the firewall; it is left out of the reply only.
    ASSERT_EQ(3u, server().firewall.whitelist.size());
    std::vector<Kez_Firewall_Get_Response> parts = get_firewall(admin_);
    ASSERT_EQ(1u, parts.size());
    EXPECT_TRUE(parts[0].finished);
    EXPECT_EQ((std::vector<Kez_Whitelist_Entry>{{"10.8.0.1"}, {"10.8.0.2"}}), parts[0].whitelist);
    EXPECT_TRUE(parts[0].blacklist.empty());
    // 70,000 bytes of address plus 16 for a whitelist entry, the same overhead that makes a
    // 15-byte address cost 31. A blacklist entry adds 40, hence the 70040 below.
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              "Firewall entry of 70016 bytes can never fit a FIREWALL_GET response, skipping it"))
        << capture().text();
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR,
                              "Firewall entry of 70040 bytes can never fit a FIREWALL_GET response, skipping it"));
}
