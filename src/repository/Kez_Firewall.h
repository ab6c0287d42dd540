// The server's firewall: allowed and blocked addresses (file `firewall.db`), the failed-login counters (memory only),
// the administrator's edits of the lists with the FIREWALL_GET reply in parts, and a client's copy of the lists.
//
// `firewall.db` is a text storage file: "dv = 9", then the root "firewall" holding `whitelist` and `blacklist` (each
// an element count and one block per element: `ip` as "<byte count>:<text>", `time_expires` as "<low>_<high>",
// `reason` as its number), one space of indentation per level:
//     dv = 9
//     firewall
//      whitelist = 1
//       ip = 8:10.0.*.*
//      -
//      blacklist = 1
//       ip = 7:1.2.3.4
//       time_expires = 5796105474138734592_103413
//       reason = 0
//      -
// A file of data version 8 has the same root with the older entries (Kez_Dv_Upgrade.h); it is upgraded at the load.
//
// Invariants: entries keep the order in which they were added, except that a removal moves the last entry of its list
// into the freed place. "127.0.0.1" and "::1" count as whitelisted whatever the whitelist holds and never enter the
// blacklist. Expired blacklist entries no longer block but stay until the next start, whose load drops them. The
// file keeps every address's exact bytes; log lines show them escaped.
//
// The server's procedures on its firewall (the file, blacklisting, the failed-login counters, the edits and
// FIREWALL_GET) are declared in Kez_Server.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Dv_Serialization/Dv_Serialization.h"

enum class Kez_Blacklist_Reason : uint8_t {
    MANUALLY_ADDED = 0,
    LOGIN_FAILED = 1,
    MESSAGE_TYPE_INVALID = 16,
    MESSAGE_SIZE_INVALID = 17,
};
DV_ENUM(Kez_Blacklist_Reason, MANUALLY_ADDED, LOGIN_FAILED, MESSAGE_TYPE_INVALID, MESSAGE_SIZE_INVALID);

struct Kez_Whitelist_Entry {
    std::string ip;

    friend bool operator==(const Kez_Whitelist_Entry &, const Kez_Whitelist_Entry &) = default;
};
DV_RECORD(Kez_Whitelist_Entry, DV_MEMBER(ip, "dv"));

struct Kez_Blacklist_Entry {
    std::string ip;
    Timestamp128 time_expires;  // the last moment at which the entry blocks
    Kez_Blacklist_Reason reason = Kez_Blacklist_Reason::MANUALLY_ADDED;

    friend bool operator==(const Kez_Blacklist_Entry &, const Kez_Blacklist_Entry &) = default;
};
DV_RECORD(Kez_Blacklist_Entry, DV_MEMBER(ip, "dv"), DV_MEMBER(time_expires, "dv"), DV_MEMBER(reason, "dv"));

struct Kez_Failed_Login {
    std::string ip;
    Timestamp128 time_expires;  // end of the counting window
    int32_t num_failed_attempts = 0;

    friend bool operator==(const Kez_Failed_Login &, const Kez_Failed_Login &) = default;
};
DV_RECORD(Kez_Failed_Login, DV_MEMBER(ip, "dv"), DV_MEMBER(time_expires, "dv"), DV_MEMBER(num_failed_attempts, "dv"));

struct Kez_Firewall {
    std::vector<Kez_Whitelist_Entry> whitelist;
    std::vector<Kez_Blacklist_Entry> blacklist;
    std::vector<Kez_Failed_Login> failed_logins;
    bool is_dirty = false;
};
DV_RECORD(Kez_Firewall, DV_MEMBER(whitelist, "dv"), DV_MEMBER(blacklist, "dv"), DV_MEMBER(failed_logins),
          DV_MEMBER(is_dirty));

// The outcome of matching an address against one of the lists: whether an entry matched, and the text of the first
// entry that did (for an always-whitelisted loopback address, the address itself). The text is a view into the
// firewall or the tested address and lives as long as both stay unchanged.
struct Kez_Firewall_Match {
    bool matched = false;
    std::string_view entry;
};

// Address matching. An address of four parts split at '.' is compared part by part with entries of four parts, an
// entry part "*" matching any part and other parts equal byte for byte ("*" in the tested address matches only "*");
// any other address is compared with whole entries of the same length, ASCII letters without regard to case.
// The first matching entry in list order wins.
//
// "127.0.0.1" and "::1" are always whitelisted; otherwise the first matching whitelist entry.
Kez_Firewall_Match kez_firewall_is_whitelisted(const Kez_Firewall &firewall, std::string_view ip);
// The first matching blacklist entry that has not expired: its time_expires is not before the current real time
// (an entry expiring exactly now still blocks). Loopback addresses get no special treatment here.
Kez_Firewall_Match kez_firewall_is_blacklisted(const Kez_Firewall &firewall, std::string_view ip);

// The longest address text an administrator can add; no valid address is longer.
constexpr size_t KEZ_IP_MAX_BYTES = 64;

struct Kez_Ip_Validation {
    bool valid = false;
    bool is_ipv4 = true;
};
// An address an administrator may list. With a '.', exactly four parts, each "*" or 1 to 3 decimal digits (no range
// check, leading zeros allowed); without one, at least two ':'-separated groups, each empty or 1 to 4 hexadecimal
// digits of either case. Empty and longer than KEZ_IP_MAX_BYTES: invalid. `is_ipv4` is false only for the colon form.
Kez_Ip_Validation kez_ip_validate(std::string_view ip);

// How long a blacklisting by that reason lasts, as a span of time: 30 days after failed logins, 3,650,000 days
// otherwise.
Timestamp128 kez_get_blacklist_time_for_reason(Kez_Blacklist_Reason reason);
// The expiry a client shows for a new entry: 3000-01-01T00:00:00Z, or now + 30 days for LOGIN_FAILED.
Timestamp128 kez_get_blacklist_expire_time(Kez_Blacklist_Reason reason);

// ---- a client's copy -----------------------------------------------------------------------------------------------

// Appends the entries of one received part, taking them over, and marks the copy dirty.
void kez_firewall_append_taking_memory_ownership(Kez_Firewall *firewall, std::vector<Kez_Whitelist_Entry> &&entries);
void kez_firewall_append_taking_memory_ownership(Kez_Firewall *firewall, std::vector<Kez_Blacklist_Entry> &&entries);
void kez_firewall_append_taking_memory_ownership(Kez_Firewall *firewall, std::vector<Kez_Failed_Login> &&entries);
// Replaces the destination's three lists with copies of the source's; `is_dirty` is not copied.
void kez_firewall_copy(Kez_Firewall *destination, const Kez_Firewall &source);
// Empties the three lists and clears `is_dirty`.
void kez_firewall_free(Kez_Firewall *firewall);

// ---- shared with the server's side and the client's (Kez_Server_Firewall.cpp, Kez_Client_Metadata.cpp) --------------

namespace kez_firewall_detail {

// "127.0.0.1" or "::1", exactly.
bool is_loopback_text(std::string_view ip);
// A span of whole seconds, exactly (a double would round a span of ten thousand years).
Timestamp128 seconds_span(int64_t seconds);
// `time` moved on by `span`.
Timestamp128 later_by(Timestamp128 time, Timestamp128 span);

// The index of the first entry whose text has exactly the bytes of `ip`, or -1.
template <class Entry>
int64_t find_exact(const std::vector<Entry> &list, std::string_view ip) {
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].ip == ip) return static_cast<int64_t>(i);
    return -1;
}

// Removes an entry by moving the last one into its place.
template <class Entry>
void remove_unordered(std::vector<Entry> &list, size_t index) {
    if (index + 1 != list.size()) list[index] = std::move(list.back());
    list.pop_back();
}

} // namespace kez_firewall_detail
