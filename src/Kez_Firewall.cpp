// The firewall's address matching (see Kez_Firewall.h).
#include "Kez_Firewall.h"

#include <array>

#include "Runtime/Ascii.h"
#include "Runtime/Int128.h"

namespace {

using Ipv4_Parts = std::array<std::string_view, 4>;

// Splits `ip` at '.' into exactly four parts; false for any other number of parts.
bool split_ipv4(std::string_view ip, Ipv4_Parts *parts) {
    // Counts the parts stored so far, so it is also the index of the next free slot.
    size_t count = 0;
    size_t begin = 0;
    for (;;) {
        size_t dot = ip.find('.', begin);
        // Tested before the write, so a fifth part is refused instead of stored past the array:
        // "1.2.3.4.5" fails on reaching "5".
        if (count == parts->size()) return false;
        (*parts)[count++] = ip.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
        if (dot == std::string_view::npos) break;
        begin = dot + 1;
    }
    // Too few parts fail here. Empty parts count, so "1..2.3" passes as four.
    return count == parts->size();
}

// `ip_parts` is read only when `ip_is_ipv4` is true; otherwise it may be partly filled.
bool entry_matches(std::string_view entry, std::string_view ip, bool ip_is_ipv4, const Ipv4_Parts &ip_parts) {
    if (!ip_is_ipv4) return ascii_equal_nocase(entry, ip);
    Ipv4_Parts entry_parts;
    // An entry such as "10.*" has two parts and so matches no four-part address.
    if (!split_ipv4(entry, &entry_parts)) return false;
    for (size_t i = 0; i < entry_parts.size(); i++)
        if (entry_parts[i] != "*" && entry_parts[i] != ip_parts[i]) return false;
    return true;
}

// The first entry of `list` that `accept` lets through and that matches `ip`.
template <class Entry, class Accept>
Kez_Firewall_Match find_match(const std::vector<Entry> &list, std::string_view ip, Accept &&accept) {
    // The address is split once for the whole list.
    Ipv4_Parts ip_parts;
    bool ip_is_ipv4 = split_ipv4(ip, &ip_parts);
    for (const Entry &entry : list)
        if (accept(entry) && entry_matches(entry.ip, ip, ip_is_ipv4, ip_parts)) return {true, entry.ip};
    return {};
}

} // namespace

Kez_Firewall_Match kez_firewall_is_whitelisted(const Kez_Firewall &firewall, std::string_view ip) {
    if (ip == "127.0.0.1" || ip == "::1") return {true, ip};
    return find_match(firewall.whitelist, ip, [](const Kez_Whitelist_Entry &) { return true; });
}

Kez_Firewall_Match kez_firewall_is_blacklisted(const Kez_Firewall &firewall, std::string_view ip) {
    // Read once, so that one moment decides for every entry.
    Timestamp128 now = timestamp_now();
    // An expired entry is passed over without ending the search, so a later entry for the same
    // address can still match.
    return find_match(firewall.blacklist, ip,
                      [&](const Kez_Blacklist_Entry &entry) { return entry.time_expires >= now; });
}
