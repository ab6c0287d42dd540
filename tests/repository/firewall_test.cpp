// The firewall's pure parts: address validation, matching (loopback always allowed, IPv4 parts with "*" wildcards,
// other forms compared whole without regard to ASCII case, expired blacklist entries skipped), the blacklist
// durations, and a client's copy of the lists.
#include <gtest/gtest.h>

#include "Kez_Client.h"
#include "Kez_Command.h"
#include "Kez_Firewall.h"
#include "Runtime/Int128.h"

namespace {

Kez_Blacklist_Entry blocked(std::string ip, Timestamp128 expires) {
    return {std::move(ip), expires, Kez_Blacklist_Reason::MANUALLY_ADDED};
}

TEST(Firewall, WhitelistMatching) {
    Kez_Firewall firewall;
    firewall.whitelist = {{"10.0.*.*"}, {"192.168.1.5"}, {"fe80::1:ABCD"}, {"1.2.3"}, {"*.*.*.*.*"}};
    struct Case {
        const char *ip;
        bool matched;
        const char *entry;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},  // loopback, whatever the list holds
        {"::1", true, "::1"},
        {"10.0.255.3", true, "10.0.*.*"},
        {"10.1.0.1", false, ""},
        {"192.168.1.5", true, "192.168.1.5"},
        {"192.168.1.50", false, ""},       // parts compare whole
        {"192.168.01.5", false, ""},       // byte for byte, no numeric reading
        {"fe80::1:abcd", true, "fe80::1:ABCD"},
        {"fe80::1:abcde", false, ""},
        {"1.2.3", true, "1.2.3"},          // not four parts: compared as a whole text
        {"10.0.*.1", true, "10.0.*.*"},    // "*" in the address matches only "*" in the entry
        {"*.0.0.1", false, ""},
        {"127.0.0.2", false, ""},
    };
    for (const Case &c : cases) {
        Kez_Firewall_Match match = kez_firewall_is_whitelisted(firewall, c.ip);
        EXPECT_EQ(match.matched, c.matched) << c.ip;
        EXPECT_EQ(match.entry, c.entry) << c.ip;
    }
}

TEST(Firewall, BlacklistSkipsExpiredEntriesAndHasNoLoopbackRule) {
    clock_set(timestamp_from_unix(1'800'000'000));
    Timestamp128 now = timestamp_now();
    Kez_Firewall firewall;
    firewall.blacklist = {blocked("1.2.3.4", timestamp_add_seconds(now, -1)),  // expired
                          blocked("1.2.*.4", now),                              // expires exactly now: still blocks
                          blocked("127.0.0.1", timestamp_add_seconds(now, 60)),
                          blocked("2001:DB8::7", timestamp_add_seconds(now, 60))};
    EXPECT_EQ(kez_firewall_is_blacklisted(firewall, "1.2.3.4").entry, "1.2.*.4");
    EXPECT_TRUE(kez_firewall_is_blacklisted(firewall, "127.0.0.1").matched);
    EXPECT_EQ(kez_firewall_is_blacklisted(firewall, "2001:db8::7").entry, "2001:DB8::7");
    EXPECT_FALSE(kez_firewall_is_blacklisted(firewall, "1.3.3.4").matched);

    clock_advance(1);
    EXPECT_FALSE(kez_firewall_is_blacklisted(firewall, "1.2.3.4").matched);
    clock_release();
}

TEST(Firewall, Validation) {
    const std::string colon_65(std::string(64, ':') + "1");  // a valid colon form, one byte too long
    const std::string colon_64(std::string(63, ':') + "1");
    struct Case {
        std::string ip;
        bool valid;
        bool is_ipv4;
    };
    const Case cases[] = {
        {"999.999.999.999", true, true},  // no range check
        {"127.000.000.001", true, true},
        {"10.0.*.*", true, true},
        {"*.*.*.*", true, true},
        {"1.2.3", false, true},
        {"1.2.3.4.5", false, true},
        {"1.2.3.0004", false, true},
        {"1..3.4", false, true},          // an empty part
        {"1.2.3.a", false, true},
        {"1.2.3.**", false, true},
        {"", false, true},
        {":", true, false},               // a lone colon: two empty groups
        {"::", true, false},
        {"::1", true, false},
        {"FE80::abcd:1", true, false},
        {"12345::1", false, false},
        {"fe80::g", false, false},
        {"abc", false, false},            // one group
        {"::ffff:1.2.3.4", false, true},  // its first dot-separated part is too long
        {colon_64, true, false},
        {colon_65, false, true},
    };
    for (const Case &c : cases) {
        Kez_Ip_Validation validation = kez_ip_validate(c.ip);
        EXPECT_EQ(validation.valid, c.valid) << c.ip;
        if (c.ip.size() <= KEZ_IP_MAX_BYTES) {
            EXPECT_EQ(validation.is_ipv4, c.is_ipv4) << c.ip;
        }
    }
}

TEST(Firewall, MatchingEdgeCases) {
    struct Case {
        const char *entry;
        const char *ip;
        bool matched;
    };
    const Case cases[] = {
        {"10.0.*.*", "10.0.5.7", true},
        {"10.0.0.5", "10.0.0.*", false},  // wildcards work one way
        {"010.0.0.1", "10.0.0.1", false},  // parts compare as text
        {"FE80::1", "fe80::1", true},
        {"::1", "0:0:0:0:0:0:0:1", false},
        {"127.000.000.001", "127.0.0.1", false},
        {"10.0.0.5", "10.0.0.50", false},   // a part is compared whole
        {"10.0.0.50", "10.0.0.5", false},
        {"10.0.0", "10.0.0.5", false},      // an entry of three parts or five never matches
        {"10.0.0.5.6", "10.0.0.5", false},
        {"*.*.*.*", "1.2.3.4", true},
        {"**.0.0.1", "**.0.0.1", true},     // only a lone "*" is a wildcard
        {"**.0.0.1", "1.0.0.1", false},
        {"1..3.4", "1..3.4", true},         // empty parts compare as text too
        {"10.0.0.", "10.0.0.", true},
        {"10.0.0.*", "10.0.0.", true},
    };
    for (const Case &c : cases) {
        Kez_Firewall firewall;
        firewall.whitelist = {{c.entry}};
        firewall.blacklist = {blocked(c.entry, timestamp_add_seconds(timestamp_now(), 3600))};
        EXPECT_EQ(kez_firewall_is_blacklisted(firewall, c.ip).matched, c.matched) << c.entry << " / " << c.ip;
        // The loopback texts are whitelisted whatever the list holds.
        bool loopback = std::string_view(c.ip) == "127.0.0.1";
        EXPECT_EQ(kez_firewall_is_whitelisted(firewall, c.ip).matched, c.matched || loopback) << c.entry;
    }
    Kez_Firewall empty;
    for (const char *loopback : {"127.0.0.1", "::1"}) {
        Kez_Firewall_Match match = kez_firewall_is_whitelisted(empty, loopback);
        EXPECT_TRUE(match.matched);
        EXPECT_EQ(match.entry, loopback);
        EXPECT_FALSE(kez_firewall_is_blacklisted(empty, loopback).matched);
    }
    EXPECT_FALSE(kez_firewall_is_whitelisted(empty, "::0001").matched);
}

TEST(Firewall, BlacklistDurations) {
    clock_set(timestamp_from_unix(1'800'000'000));
    const S128 second = S128::from(FEMTOSECONDS_PER_SECOND);
    EXPECT_EQ(kez_get_blacklist_time_for_reason(Kez_Blacklist_Reason::LOGIN_FAILED).s128(),
              S128::from(2'592'000) * second);
    using Reason = Kez_Blacklist_Reason;
    for (Reason reason : {Reason::MANUALLY_ADDED, Reason::MESSAGE_TYPE_INVALID, Reason::MESSAGE_SIZE_INVALID}) {
        EXPECT_EQ(kez_get_blacklist_time_for_reason(reason).s128(), S128::from(315'360'000'000) * second);
        // 3000-01-01T00:00:00Z
        EXPECT_EQ(kez_get_blacklist_expire_time(reason), timestamp_from_unix(32'503'680'000));
        EXPECT_EQ(kez_get_blacklist_expire_time(reason).s128(), S128::from(32'517'862'941) * second);
    }
    EXPECT_EQ(kez_get_blacklist_expire_time(Kez_Blacklist_Reason::LOGIN_FAILED),
              timestamp_from_unix(1'800'000'000 + 2'592'000));
    clock_release();
}

// The client's copy: edits the server accepted, parts appended as received, copies and the reset.
TEST(Firewall, ClientCopy) {
    kez_firewall_update(nullptr, nullptr);  // no copy: nothing to do

    Kez_Firewall copy;
    auto edit = [&](std::string ip, bool is_adding, bool to_whitelist) {
        Kez_Firewall_Edit_Request request{std::move(ip), is_adding, to_whitelist};
        kez_firewall_update(&copy, &request);
        return request.ip;
    };
    EXPECT_EQ(edit("10.0.0.1", true, true), "");  // the address is taken over
    EXPECT_TRUE(copy.is_dirty);
    edit("10.0.0.2", true, true);
    edit("10.0.0.3", true, true);
    EXPECT_EQ(edit("1.2.3.4", true, false), "");
    ASSERT_EQ(copy.blacklist.size(), 1u);
    EXPECT_EQ(copy.blacklist[0], (Kez_Blacklist_Entry{"1.2.3.4", timestamp_from_unix(32'503'680'000),
                                                      Kez_Blacklist_Reason::MANUALLY_ADDED}));

    edit("10.0.0.1", false, true);  // the last entry moves into its place
    EXPECT_EQ(copy.whitelist, (std::vector<Kez_Whitelist_Entry>{{"10.0.0.3"}, {"10.0.0.2"}}));
    edit("10.0.0.9", false, true);  // not listed: nothing
    edit("10.0.0.2", false, false);  // the other list: nothing
    EXPECT_EQ(copy.whitelist.size(), 2u);
    edit("", false, true);
    EXPECT_TRUE(copy.whitelist.empty());
    EXPECT_EQ(copy.blacklist.size(), 1u);

    copy.is_dirty = false;
    kez_firewall_append_taking_memory_ownership(&copy, std::vector<Kez_Whitelist_Entry>{{"10.1.0.1"}});
    EXPECT_TRUE(copy.is_dirty);
    std::vector<Kez_Blacklist_Entry> received = {blocked("5.6.7.8", timestamp_from_unix(5))};
    kez_firewall_append_taking_memory_ownership(&copy, std::move(received));
    EXPECT_TRUE(received.empty());
    kez_firewall_append_taking_memory_ownership(
        &copy, std::vector<Kez_Failed_Login>{{"9.9.9.9", timestamp_from_unix(6), 3}});
    EXPECT_EQ(copy.whitelist.size(), 1u);
    EXPECT_EQ(copy.blacklist.size(), 2u);
    EXPECT_EQ(copy.failed_logins.size(), 1u);

    Kez_Firewall other;
    kez_firewall_copy(&other, copy);
    EXPECT_FALSE(other.is_dirty);  // not copied
    EXPECT_EQ(other.whitelist, copy.whitelist);
    EXPECT_EQ(other.blacklist, copy.blacklist);
    EXPECT_EQ(other.failed_logins, copy.failed_logins);
    other.whitelist[0].ip[0] = 'X';
    EXPECT_EQ(copy.whitelist[0].ip, "10.1.0.1");

    kez_firewall_free(&copy);
    EXPECT_TRUE(copy.whitelist.empty() && copy.blacklist.empty() && copy.failed_logins.empty());
    EXPECT_FALSE(copy.is_dirty);
}

} // namespace
