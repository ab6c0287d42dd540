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
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

struct Kez_Server;
struct Kez_Connection;
enum class Kez_Command_Error : int16_t;

// Failed logins from one address that blacklist it (reason LOGIN_FAILED), each within this many seconds of the one
// before.
constexpr int32_t KEZ_FAILED_LOGINS_BEFORE_BLACKLIST = 10;
constexpr int64_t KEZ_FAILED_LOGIN_WINDOW_SECONDS = 20 * 60;

// Reads firewall.db of the server folder into the server's firewall: a missing file is an empty firewall, a file of
// data version 8 is converted (entries of a retired reason and expired entries dropped) and saved, and expired
// blacklist entries are dropped (the file is then saved). False, logged ("Failed to read %"), for a file that cannot
// be read or parsed, which stays as it is; false also when a save fails.
bool kez_firewall_load(Kez_Server *server);
// Writes the server's firewall to firewall.db through the context's journal; false after "Failed to write %".
bool kez_firewall_save(Kez_Server *server);

// Blacklists an address for the reason's time, in steps: nothing (NONE) for an automatic reason while the firewall is
// off; IP_CANNOT_BLACKLIST for an empty or loopback text; IP_INVALID; IP_ALREADY_BLACKLISTED when an unexpired entry
// matches (the whitelist is not consulted); for MANUALLY_ADDED the BLACKLIST_ADD action by the connection's user is
// written first (INTERNAL_ERROR, nothing changed, when it cannot be); then the entry is appended, firewall.db saved
// (its result does not change the answer), INFO "Added '%' to IP blacklist (%)" logged and ADMIN_LOG_CHANGED sent to
// every other connection.
Kez_Command_Error kez_server_add_blacklist(Kez_Server *server, Kez_Connection *client_connection, std::string_view ip,
                                           Kez_Blacklist_Reason reason);
// Counts a failed login from the connection's peer address. Counters whose window has ended are dropped first; the
// tenth failure within the window blacklists the address (LOGIN_FAILED, through kez_server_add_blacklist, so loopback
// never and only while the firewall is on) and drops its counter.
void kez_server_register_failed_login(Kez_Server *server, Kez_Connection *client_connection);

// The administrator's other edits; an empty `ip` removes every entry of that list. Each refuses before anything
// changes (add: IP_CANNOT_WHITELIST for empty, IP_INVALID, IP_ALREADY_WHITELISTED for a text the whitelist matches
// already, the loopback texts included; remove: IP_ALWAYS_WHITELISTED for a loopback text, IP_NOT_WHITELISTED or
// IP_NOT_BLACKLISTED when no entry has the same bytes, WHITELIST_EMPTY or BLACKLIST_EMPTY for removing all of an empty
// list). Then the admin action by the connection's user is written (INTERNAL_ERROR, nothing changed, when it cannot
// be), the list changes, firewall.db is saved, the INFO line is logged and ADMIN_LOG_CHANGED goes to every other
// connection.
Kez_Command_Error kez_server_add_whitelist(Kez_Server *server, Kez_Connection *client_connection, std::string_view ip);
Kez_Command_Error kez_server_remove_whitelist(Kez_Server *server, Kez_Connection *client_connection,
                                              std::string_view ip);
Kez_Command_Error kez_server_remove_blacklist(Kez_Server *server, Kez_Connection *client_connection,
                                              std::string_view ip);

struct Kez_Firewall_Get_Request;
struct Kez_Firewall_Get_Response;
struct Kez_Firewall_Edit_Request;
// FIREWALL_GET, one part: the first call takes a snapshot of the server's lists into the request, and every part reads
// it, so edits made meanwhile are not seen. A part takes whitelist, then blacklist, then failed-login entries in order
// while the budget of KEZ_NETWORK_MESSAGE_CONTENT_BUDGET bytes lasts (each entry costs its text's length plus 16, 40
// and 40); an entry that could not fit even a whole part is skipped with an ERROR line. `finished` marks the last
// part. Always NONE.
Kez_Command_Error kez_server_get_firewall(Kez_Server *server, Kez_Firewall_Get_Request *request,
                                          Kez_Firewall_Get_Response *response);

// ---- a client's copy -----------------------------------------------------------------------------------------------

// Applies an edit the server has accepted to the copy (nothing when there is none) and marks it dirty: an addition
// takes over the request's address (a blacklist entry gets the fixed expiry and MANUALLY_ADDED); a removal of one
// address removes the first entry of the same bytes, of an empty address every entry of the list.
void kez_firewall_update(Kez_Firewall *firewall, Kez_Firewall_Edit_Request *request);
// Appends the entries of one received part, taking them over, and marks the copy dirty.
void kez_firewall_append_taking_memory_ownership(Kez_Firewall *firewall, std::vector<Kez_Whitelist_Entry> &&entries);
void kez_firewall_append_taking_memory_ownership(Kez_Firewall *firewall, std::vector<Kez_Blacklist_Entry> &&entries);
void kez_firewall_append_taking_memory_ownership(Kez_Firewall *firewall, std::vector<Kez_Failed_Login> &&entries);
// Replaces the destination's three lists with copies of the source's; `is_dirty` is not copied.
void kez_firewall_copy(Kez_Firewall *destination, const Kez_Firewall &source);
// Empties the three lists and clears `is_dirty`.
void kez_firewall_free(Kez_Firewall *firewall);
