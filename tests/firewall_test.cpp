// The firewall's address matching: loopback always allowed, IPv4 parts with "*" wildcards, other forms compared
// whole without regard to ASCII case, expired blacklist entries skipped.
#include <gtest/gtest.h>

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

} // namespace
