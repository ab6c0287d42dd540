// The server's firewall: allowed and blocked addresses, the count of failed logins per address and its requests
// (Kez_Server_Firewall.cpp). Included by Kez_Server.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "Kez_Server.h"

// ---- firewall (Kez_Server_Firewall.cpp) -----------------------------------------------------------------------------
// The lists, address matching and a client's copy: Kez_Firewall.h.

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
// FIREWALL_GET, one part: the first call takes a snapshot of the server's lists into the request, and every part reads
// it, so edits made meanwhile are not seen. A part takes whitelist, then blacklist, then failed-login entries in order
// while the budget of KEZ_NETWORK_MESSAGE_CONTENT_BUDGET bytes lasts (each entry costs its text's length plus 16, 40
// and 40); an entry that could not fit even a whole part is skipped with an ERROR line. `finished` marks the last
// part. Always NONE.
Kez_Command_Error kez_server_get_firewall(Kez_Server *server, Kez_Firewall_Get_Request *request,
                                          Kez_Firewall_Get_Response *response);
