// The server's firewall: allowed and blocked addresses (file `firewall.db`) and the failed-login counters, which
// live in memory only.
#pragma once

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

struct Kez_Server;
struct Kez_Connection;
enum class Kez_Command_Error : int16_t;

// Reads firewall.db of the server folder into the server's firewall.
bool kez_firewall_load(Kez_Server *server);
// Blacklists an address for the reason's time (never a local address; nothing for an automatic reason while the
// firewall is off), saves firewall.db and tells the other connections.
Kez_Command_Error kez_server_add_blacklist(Kez_Server *server, Kez_Connection *client_connection, std::string_view ip,
                                           Kez_Blacklist_Reason reason);
// The administrator's other edits of the lists (an empty `ip` removes every entry of that list); each records its
// admin action, saves firewall.db and tells the other connections.
Kez_Command_Error kez_server_add_whitelist(Kez_Server *server, Kez_Connection *client_connection, std::string_view ip);
Kez_Command_Error kez_server_remove_whitelist(Kez_Server *server, Kez_Connection *client_connection,
                                              std::string_view ip);
Kez_Command_Error kez_server_remove_blacklist(Kez_Server *server, Kez_Connection *client_connection,
                                              std::string_view ip);
struct Kez_Firewall_Get_Request;
struct Kez_Firewall_Get_Response;
// FIREWALL_GET, one page of the lists; the response's `finished` marks the last.
Kez_Command_Error kez_server_get_firewall(Kez_Server *server, Kez_Firewall_Get_Request *request,
                                          Kez_Firewall_Get_Response *response);
