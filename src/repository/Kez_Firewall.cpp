// The firewall: address validation and matching, the blacklist's times and a client's copy (see Kez_Firewall.h). The
// server's side (firewall.db, blacklisting and the failed-login counters, the administrator's edits and the
// FIREWALL_GET reply in parts) is in Kez_Server_Firewall.cpp.
#include "Kez_Firewall.h"

#include <array>
#include <utility>

#include "Runtime/Ascii.h"
#include "Runtime/Int128.h"

namespace {

constexpr std::string_view LOOPBACK_IPV4 = "127.0.0.1";
constexpr std::string_view LOOPBACK_IPV6 = "::1";

constexpr int64_t LOGIN_FAILED_BLACKLIST_SECONDS = 30 * 24 * 3600;
constexpr int64_t LONG_BLACKLIST_SECONDS = int64_t{3'650'000} * 24 * 3600;
// 3000-01-01T00:00:00Z in seconds since the time stamps' epoch.
constexpr int64_t FIXED_EXPIRY_SECONDS = 32'503'680'000 + TIMESTAMP128_UNIX_OFFSET_SECONDS;

using Ipv4_Parts = std::array<std::string_view, 4>;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Splits `ip` at '.' into exactly four parts; false for any other number of parts.
bool split_ipv4(std::string_view ip, Ipv4_Parts *parts) {
    size_t count = 0;
    size_t begin = 0;
    for (;;) {
        size_t dot = ip.find('.', begin);
        if (count == parts->size()) return false;
        (*parts)[count++] = ip.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
        if (dot == std::string_view::npos) break;
        begin = dot + 1;
    }
    return count == parts->size();
}

// Byte by byte, stopping at the first that differs (without splitting the entry): the accept path runs this over
// every entry of both lists.
bool entry_matches(std::string_view entry, std::string_view ip, bool ip_is_ipv4, const Ipv4_Parts &ip_parts) {
    if (!ip_is_ipv4) return ascii_equal_nocase(entry, ip);
    size_t at = 0;
    for (size_t i = 0; i < ip_parts.size(); i++) {
        const std::string_view part = ip_parts[i];
        if (at < entry.size() && entry[at] == '*' && (at + 1 == entry.size() || entry[at + 1] == '.')) {
            at++;  // a lone "*" matches any part
        } else {
            size_t matched = 0;
            for (; at < entry.size() && entry[at] != '.'; at++, matched++)
                if (matched == part.size() || entry[at] != part[matched]) return false;
            if (matched != part.size()) return false;
        }
        if (i + 1 == ip_parts.size()) return at == entry.size();  // a fifth part does not match
        if (at == entry.size()) return false;                     // nor do fewer than four
        at++;                                                     // past the '.'
    }
    return false;
}

// The first entry of `list` that `accept` lets through and that matches `ip`.
template <class Entry, class Accept>
Kez_Firewall_Match find_match(const std::vector<Entry> &list, std::string_view ip, Accept &&accept) {
    Ipv4_Parts ip_parts;
    bool ip_is_ipv4 = split_ipv4(ip, &ip_parts);
    for (const Entry &entry : list)
        if (accept(entry) && entry_matches(entry.ip, ip, ip_is_ipv4, ip_parts)) return {true, entry.ip};
    return {};
}

template <class Entry>
void append_entries(std::vector<Entry> &list, std::vector<Entry> &&entries) {
    list.reserve(list.size() + entries.size());
    for (Entry &entry : entries) list.push_back(std::move(entry));
    entries.clear();
}

} // namespace

namespace kez_firewall_detail {

bool is_loopback_text(std::string_view ip) { return ip == LOOPBACK_IPV4 || ip == LOOPBACK_IPV6; }

// A span of whole seconds, exactly (a double would round a span of ten thousand years).
Timestamp128 seconds_span(int64_t seconds) {
    return Timestamp128::from(S128::from(static_cast<__int128>(seconds) * FEMTOSECONDS_PER_SECOND));
}

Timestamp128 later_by(Timestamp128 time, Timestamp128 span) { return Timestamp128::from(time.s128() + span.s128()); }

} // namespace kez_firewall_detail

using kez_firewall_detail::is_loopback_text;
using kez_firewall_detail::later_by;
using kez_firewall_detail::seconds_span;

// ---- addresses -----------------------------------------------------------------------------------------------------

Kez_Ip_Validation kez_ip_validate(std::string_view ip) {
    if (ip.empty() || ip.size() > KEZ_IP_MAX_BYTES) return {false, true};
    if (ip.find('.') != std::string_view::npos) {
        Ipv4_Parts parts;
        if (!split_ipv4(ip, &parts)) return {false, true};
        for (std::string_view part : parts) {
            if (part == "*") continue;
            if (part.empty() || part.size() > 3) return {false, true};
            for (char c : part)
                if (c < '0' || c > '9') return {false, true};
        }
        return {true, true};
    }
    // The colon form: the number of groups, and of empty groups, is not limited.
    size_t groups = 0;
    size_t begin = 0;
    for (;;) {
        size_t colon = ip.find(':', begin);
        const size_t end = colon == std::string_view::npos ? ip.size() : colon;
        std::string_view group = ip.substr(begin, end - begin);
        groups++;
        if (group.size() > 4) return {false, false};
        for (char c : group)
            if (!is_hex_digit(c)) return {false, false};
        if (colon == std::string_view::npos) break;
        begin = colon + 1;
    }
    return {groups >= 2, false};
}

Kez_Firewall_Match kez_firewall_is_whitelisted(const Kez_Firewall &firewall, std::string_view ip) {
    if (is_loopback_text(ip)) return {true, ip};
    return find_match(firewall.whitelist, ip, [](const Kez_Whitelist_Entry &) { return true; });
}

Kez_Firewall_Match kez_firewall_is_blacklisted(const Kez_Firewall &firewall, std::string_view ip) {
    Timestamp128 now = timestamp_now();
    return find_match(firewall.blacklist, ip,
                      [&](const Kez_Blacklist_Entry &entry) { return entry.time_expires >= now; });
}

Timestamp128 kez_get_blacklist_time_for_reason(Kez_Blacklist_Reason reason) {
    return seconds_span(reason == Kez_Blacklist_Reason::LOGIN_FAILED ? LOGIN_FAILED_BLACKLIST_SECONDS
                                                                     : LONG_BLACKLIST_SECONDS);
}

Timestamp128 kez_get_blacklist_expire_time(Kez_Blacklist_Reason reason) {
    if (reason == Kez_Blacklist_Reason::LOGIN_FAILED)
        return later_by(timestamp_now(), kez_get_blacklist_time_for_reason(reason));
    return seconds_span(FIXED_EXPIRY_SECONDS);
}

// ---- a client's copy -----------------------------------------------------------------------------------------------

void kez_firewall_append_taking_memory_ownership(Kez_Firewall *firewall, std::vector<Kez_Whitelist_Entry> &&entries) {
    append_entries(firewall->whitelist, std::move(entries));
    firewall->is_dirty = true;
}

void kez_firewall_append_taking_memory_ownership(Kez_Firewall *firewall, std::vector<Kez_Blacklist_Entry> &&entries) {
    append_entries(firewall->blacklist, std::move(entries));
    firewall->is_dirty = true;
}

void kez_firewall_append_taking_memory_ownership(Kez_Firewall *firewall, std::vector<Kez_Failed_Login> &&entries) {
    append_entries(firewall->failed_logins, std::move(entries));
    firewall->is_dirty = true;
}

void kez_firewall_copy(Kez_Firewall *destination, const Kez_Firewall &source) {
    destination->whitelist = source.whitelist;
    destination->blacklist = source.blacklist;
    destination->failed_logins = source.failed_logins;
}

void kez_firewall_free(Kez_Firewall *firewall) { *firewall = {}; }
