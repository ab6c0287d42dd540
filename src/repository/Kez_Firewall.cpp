// The firewall: address validation and matching, firewall.db, blacklisting and the failed-login counters, the
// administrator's edits, the FIREWALL_GET reply in parts, and a client's copy (see Kez_Firewall.h).
//
// Every edit an administrator makes follows one shape: checks, the admin action written, then the change, the file
// saved, its INFO line and ADMIN_LOG_CHANGED to the other connections. An action that cannot be written is taken back
// off the log by the writer, and the firewall stays as it was, so no client ever syncs an edit that did not happen.
#include "Kez_Firewall.h"

#include <array>
#include <utility>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Runtime/Ascii.h"
#include "Runtime/Escape.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

namespace {

using Error = Kez_Command_Error;

constexpr std::string_view FIREWALL_FILE_NAME = "firewall.db";
constexpr std::string_view FIREWALL_ROOT = "firewall";
constexpr std::string_view LOOPBACK_IPV4 = "127.0.0.1";
constexpr std::string_view LOOPBACK_IPV6 = "::1";

constexpr int64_t LOGIN_FAILED_BLACKLIST_SECONDS = 30 * 24 * 3600;
constexpr int64_t LONG_BLACKLIST_SECONDS = int64_t{3'650'000} * 24 * 3600;
// 3000-01-01T00:00:00Z in seconds since the time stamps' epoch.
constexpr int64_t FIXED_EXPIRY_SECONDS = 32'503'680'000 + TIMESTAMP128_UNIX_OFFSET_SECONDS;

// What one entry of each list costs in a FIREWALL_GET part, beyond its text.
constexpr int64_t WHITELIST_ENTRY_COST = 16;
constexpr int64_t BLACKLIST_ENTRY_COST = 40;
constexpr int64_t FAILED_LOGIN_ENTRY_COST = 40;

using Ipv4_Parts = std::array<std::string_view, 4>;

bool is_loopback_text(std::string_view ip) { return ip == LOOPBACK_IPV4 || ip == LOOPBACK_IPV6; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A span of whole seconds, exactly (a double would round a span of ten thousand years).
Timestamp128 seconds_span(int64_t seconds) {
    return Timestamp128::from(S128::from(static_cast<__int128>(seconds) * FEMTOSECONDS_PER_SECOND));
}

Timestamp128 later_by(Timestamp128 time, Timestamp128 span) { return Timestamp128::from(time.s128() + span.s128()); }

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

std::string firewall_path(const Kez_Server &server) { return kez_server_get_path_talloc(server, FIREWALL_FILE_NAME); }

// Drops the blacklist entries that expired before `now`; true when any was dropped.
bool drop_expired(Kez_Firewall &firewall, Timestamp128 now) {
    bool dropped = false;
    for (size_t i = 0; i < firewall.blacklist.size();) {
        if (firewall.blacklist[i].time_expires < now) {
            remove_unordered(firewall.blacklist, i);
            dropped = true;
        } else {
            i++;
        }
    }
    return dropped;
}

bool refuse_unreadable(Kez_Firewall &firewall, std::string_view path) {
    kez_log(Kez_Log_Level::ERROR, "Failed to read %", path);
    firewall = {};
    return false;
}

// The address action of an edit, by the connection's user.
Kez_Admin_Action firewall_action(const Kez_Connection &connection, Kez_Admin_Action_Type type, std::string_view ip) {
    Kez_Admin_Action action = kez_admin_action(connection.user_id, type);
    switch (type) {
    case Kez_Admin_Action_Type::WHITELIST_ADD: action.data.whitelist_add.ip = ip; break;
    case Kez_Admin_Action_Type::WHITELIST_REMOVE: action.data.whitelist_remove.ip = ip; break;
    case Kez_Admin_Action_Type::BLACKLIST_ADD: action.data.blacklist_add.ip = ip; break;
    case Kez_Admin_Action_Type::BLACKLIST_REMOVE: action.data.blacklist_remove.ip = ip; break;
    default: assert_and_break(false, "% is no firewall action", type); break;
    }
    return action;
}

// Writes the action of an edit before the edit is made. INTERNAL_ERROR after `failure` (with the address, escaped)
// when the log cannot be written; IP_INVALID for an action no client could ever sync (only an entry of an older file
// can be that long).
template <class... Args>
Error write_action(Kez_Server *server, Kez_Connection *connection, Kez_Admin_Action_Type type, std::string_view ip,
                   std::string_view failure, const Args &...args) {
    Kez_Admin_Action action = firewall_action(*connection, type, ip);
    if (!kez_admin_action_fits_sync_page(action)) {
        kez_connection_log(*connection, Kez_Log_Level::ERROR,
                           "An address of % bytes is too long for the admin log, not changing the firewall", ip.size());
        return Error::IP_INVALID;
    }
    std::vector<Kez_Admin_Action> actions;
    actions.push_back(std::move(action));
    if (kez_admin_log_write(server->admin_log, std::move(actions))) return Error::NONE;
    kez_connection_log(*connection, Kez_Log_Level::ERROR, failure, args...);
    return Error::INTERNAL_ERROR;
}

// Removal of one address or, for an empty one, of every entry; the steps both lists share.
template <class Entry>
Error remove_from(Kez_Server *server, Kez_Connection *connection, std::vector<Entry> &list, std::string_view ip,
                  bool whitelist) {
    const std::string_view list_name = whitelist ? "whitelist" : "blacklist";
    const Kez_Admin_Action_Type type =
        whitelist ? Kez_Admin_Action_Type::WHITELIST_REMOVE : Kez_Admin_Action_Type::BLACKLIST_REMOVE;
    if (ip.empty()) {
        if (list.empty()) return whitelist ? Error::WHITELIST_EMPTY : Error::BLACKLIST_EMPTY;
        Error error = write_action(server, connection, type, ip,
                                   "Failed to remove all entries from IP %, couldn't write to admin log", list_name);
        if (error != Error::NONE) return error;
        list.clear();
        list.shrink_to_fit();
        kez_firewall_save(server);
        kez_connection_log(*connection, Kez_Log_Level::INFO, "Removed all entries from IP %", list_name);
    } else {
        if (whitelist && is_loopback_text(ip)) return Error::IP_ALWAYS_WHITELISTED;
        const int64_t index = find_exact(list, ip);
        if (index < 0) return whitelist ? Error::IP_NOT_WHITELISTED : Error::IP_NOT_BLACKLISTED;
        Error error = write_action(server, connection, type, ip,
                                   "Failed to remove '%' from IP %, couldn't write to admin log", Escaped{ip},
                                   list_name);
        if (error != Error::NONE) return error;
        // Logged before the entry goes, in case `ip` is a view of its text.
        kez_connection_log(*connection, Kez_Log_Level::INFO, "Removed '%' from IP %", Escaped{ip}, list_name);
        remove_unordered(list, static_cast<size_t>(index));
        kez_firewall_save(server);
    }
    kez_server_send_admin_log_changed_notification(server, connection);
    return Error::NONE;
}

// Takes entries of one list into a part from `*index` on while the budget lasts. An entry that could not fit even a
// whole part is passed over: waiting for it would never end the reply, and everything queued behind it would wait.
template <class Entry>
void take_entries(const std::vector<Entry> &list, int64_t *index, int64_t entry_cost, int64_t *budget,
                  std::vector<Entry> *out) {
    while (*index < static_cast<int64_t>(list.size())) {
        const Entry &entry = list[static_cast<size_t>(*index)];
        const int64_t cost = static_cast<int64_t>(entry.ip.size()) + entry_cost;
        if (cost > KEZ_NETWORK_MESSAGE_CONTENT_BUDGET) {
            kez_log(Kez_Log_Level::ERROR,
                    "Firewall entry of % bytes can never fit a FIREWALL_GET response, skipping it", cost);
            (*index)++;
            continue;
        }
        if (cost > *budget) return;
        out->push_back(entry);
        *budget -= cost;
        (*index)++;
    }
}

template <class Entry>
void append_entries(std::vector<Entry> &list, std::vector<Entry> &&entries) {
    list.reserve(list.size() + entries.size());
    for (Entry &entry : entries) list.push_back(std::move(entry));
    entries.clear();
}

// The client-side removal: the first entry of the same bytes, or every entry for an empty address.
template <class Entry>
void remove_from_copy(std::vector<Entry> &list, std::string_view ip) {
    if (ip.empty()) {
        list.clear();
        return;
    }
    const int64_t index = find_exact(list, ip);
    if (index >= 0) remove_unordered(list, static_cast<size_t>(index));
}

} // namespace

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

// ---- firewall.db ---------------------------------------------------------------------------------------------------

bool kez_firewall_load(Kez_Server *server) {
    Kez_Firewall &firewall = server->firewall;
    firewall = {};
    const std::string path = firewall_path(*server);
    // A file that exists but cannot be read or parsed stops the start: running without its blacklist, the first save
    // would write the lists over it.
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;
    if (file.buffer.empty()) return true;
    if (file.dv == 0 || file.dv_type != Dv_Type::TEXT) return refuse_unreadable(firewall, path);

    const Timestamp128 now = timestamp_now();
    int64_t offset = file.offset;
    if (file.dv < KEZ_DATA_VERSION) {
        assert_and_break(file.dv == 8, "firewall.db of data version % is read as data version 8", file.dv);
        Kez_Firewall__dv8 old;
        if (!read_text(file.buffer, offset, old)) return refuse_unreadable(firewall, path);
        for (Kez_Whitelist_Entry__dv8 &entry : old.whitelist) firewall.whitelist.push_back(convert(std::move(entry)));
        for (Kez_Blacklist_Entry__dv8 &entry : old.blacklist) {
            Kez_Dv_Converted<Kez_Blacklist_Entry> converted = convert(std::move(entry));
            if (converted.keep && converted.value.time_expires >= now)
                firewall.blacklist.push_back(std::move(converted.value));
        }
        if (!kez_firewall_save(server)) return false;
        kez_log_file_upgrade(path, file.dv);
        return true;
    }
    if (!read_text(file.buffer, offset, firewall)) return refuse_unreadable(firewall, path);
    if (drop_expired(firewall, now)) return kez_firewall_save(server);
    return true;
}

bool kez_firewall_save(Kez_Server *server) {
    return kez_write_dv(firewall_path(*server), server->firewall, FIREWALL_ROOT);
}

// ---- blacklisting and failed logins --------------------------------------------------------------------------------

Kez_Command_Error kez_server_add_blacklist(Kez_Server *server, Kez_Connection *client_connection, std::string_view ip,
                                           Kez_Blacklist_Reason reason) {
    Kez_Connection *connection = client_connection;
    const bool by_hand = reason == Kez_Blacklist_Reason::MANUALLY_ADDED;
    if (!by_hand && !server->config.firewall_enabled) return Error::NONE;
    if (ip.empty() || is_loopback_text(ip)) return Error::IP_CANNOT_BLACKLIST;
    if (!kez_ip_validate(ip).valid) return Error::IP_INVALID;
    if (kez_firewall_is_blacklisted(server->firewall, ip).matched) return Error::IP_ALREADY_BLACKLISTED;

    const Timestamp128 time_expires = later_by(timestamp_now(), kez_get_blacklist_time_for_reason(reason));
    if (by_hand) {
        Error error = write_action(server, connection, Kez_Admin_Action_Type::BLACKLIST_ADD, ip,
                                   "Failed to add '%' to IP blacklist, couldn't write to admin log", Escaped{ip});
        if (error != Error::NONE) return error;
    }
    server->firewall.blacklist.push_back({std::string(ip), time_expires, reason});
    kez_firewall_save(server);
    kez_connection_log(*connection, Kez_Log_Level::INFO, "Added '%' to IP blacklist (%)", Escaped{ip}, reason);
    kez_server_send_admin_log_changed_notification(server, connection);
    return Error::NONE;
}

void kez_server_register_failed_login(Kez_Server *server, Kez_Connection *client_connection) {
    std::vector<Kez_Failed_Login> &counters = server->firewall.failed_logins;
    const std::string &ip = client_connection->socket.host;
    const Timestamp128 now = timestamp_now();
    const Timestamp128 window_end = later_by(now, seconds_span(KEZ_FAILED_LOGIN_WINDOW_SECONDS));
    // Without this the list would grow by one entry for every address that ever failed once.
    for (size_t i = 0; i < counters.size();) {
        if (counters[i].time_expires < now) remove_unordered(counters, i);
        else i++;
    }
    const int64_t index = find_exact(counters, ip);
    if (index < 0) {
        counters.push_back({ip, window_end, 1});
        return;
    }
    Kez_Failed_Login &counter = counters[static_cast<size_t>(index)];
    counter.num_failed_attempts++;
    if (counter.num_failed_attempts < KEZ_FAILED_LOGINS_BEFORE_BLACKLIST) {
        counter.time_expires = window_end;
        return;
    }
    remove_unordered(counters, static_cast<size_t>(index));
    kez_server_add_blacklist(server, client_connection, ip, Kez_Blacklist_Reason::LOGIN_FAILED);
}

// ---- the administrator's edits -------------------------------------------------------------------------------------

Kez_Command_Error kez_server_add_whitelist(Kez_Server *server, Kez_Connection *client_connection, std::string_view ip) {
    Kez_Connection *connection = client_connection;
    if (ip.empty()) return Error::IP_CANNOT_WHITELIST;
    if (!kez_ip_validate(ip).valid) return Error::IP_INVALID;
    if (kez_firewall_is_whitelisted(server->firewall, ip).matched) return Error::IP_ALREADY_WHITELISTED;
    Error error = write_action(server, connection, Kez_Admin_Action_Type::WHITELIST_ADD, ip,
                               "Failed to add '%' to IP whitelist, couldn't write to admin log", Escaped{ip});
    if (error != Error::NONE) return error;
    server->firewall.whitelist.push_back({std::string(ip)});
    kez_connection_log(*connection, Kez_Log_Level::INFO, "Added '%' to IP whitelist", Escaped{ip});
    kez_firewall_save(server);
    kez_server_send_admin_log_changed_notification(server, connection);
    return Error::NONE;
}

Kez_Command_Error kez_server_remove_whitelist(Kez_Server *server, Kez_Connection *client_connection,
                                              std::string_view ip) {
    return remove_from(server, client_connection, server->firewall.whitelist, ip, true);
}

Kez_Command_Error kez_server_remove_blacklist(Kez_Server *server, Kez_Connection *client_connection,
                                              std::string_view ip) {
    return remove_from(server, client_connection, server->firewall.blacklist, ip, false);
}

Kez_Command_Error kez_server_get_firewall(Kez_Server *server, Kez_Firewall_Get_Request *request,
                                          Kez_Firewall_Get_Response *response) {
    if (!request->firewall_copy) {
        request->firewall_copy = std::make_unique<Kez_Firewall>();
        kez_firewall_copy(request->firewall_copy.get(), server->firewall);
    }
    const Kez_Firewall &snapshot = *request->firewall_copy;
    int64_t budget = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET;
    take_entries(snapshot.whitelist, &request->whitelist_index, WHITELIST_ENTRY_COST, &budget, &response->whitelist);
    take_entries(snapshot.blacklist, &request->blacklist_index, BLACKLIST_ENTRY_COST, &budget, &response->blacklist);
    take_entries(snapshot.failed_logins, &request->failed_login_index, FAILED_LOGIN_ENTRY_COST, &budget,
                 &response->failed_logins);
    response->finished = request->whitelist_index >= static_cast<int64_t>(snapshot.whitelist.size()) &&
                         request->blacklist_index >= static_cast<int64_t>(snapshot.blacklist.size()) &&
                         request->failed_login_index >= static_cast<int64_t>(snapshot.failed_logins.size());
    return Error::NONE;
}

// ---- a client's copy -----------------------------------------------------------------------------------------------

void kez_firewall_update(Kez_Firewall *firewall, Kez_Firewall_Edit_Request *request) {
    if (!firewall) return;
    firewall->is_dirty = true;
    if (request->is_adding) {
        if (request->to_whitelist) {
            firewall->whitelist.push_back({std::move(request->ip)});
        } else {
            firewall->blacklist.push_back({std::move(request->ip),
                                           kez_get_blacklist_expire_time(Kez_Blacklist_Reason::MANUALLY_ADDED),
                                           Kez_Blacklist_Reason::MANUALLY_ADDED});
        }
        request->ip.clear();
        return;
    }
    if (request->to_whitelist) remove_from_copy(firewall->whitelist, request->ip);
    else remove_from_copy(firewall->blacklist, request->ip);
}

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
