// The server's side of the firewall: firewall.db, blacklisting and the failed-login counters, the administrator's
// edits and the FIREWALL_GET reply in parts (see Kez_Server.h; the lists and the matching of addresses in
// Kez_Firewall.h).
//
// Every edit an administrator makes follows one shape: checks, the admin action written, then the change, the file
// saved, its INFO line and ADMIN_LOG_CHANGED to the other connections. An action that cannot be written is taken back
// off the log by the writer, and the firewall stays as it was, so no client ever syncs an edit that did not happen.
#include <memory>
#include <utility>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Dv_Upgrade.h"
#include "Kez_Firewall.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

using Error = Kez_Command_Error;
using kez_firewall_detail::find_exact;
using kez_firewall_detail::is_loopback_text;
using kez_firewall_detail::later_by;
using kez_firewall_detail::remove_unordered;
using kez_firewall_detail::seconds_span;

constexpr std::string_view FIREWALL_FILE_NAME = "firewall.db";
constexpr std::string_view FIREWALL_ROOT = "firewall";

// What one entry of each list costs in a FIREWALL_GET part, beyond its text.
constexpr int64_t WHITELIST_ENTRY_COST = 16;
constexpr int64_t BLACKLIST_ENTRY_COST = 40;
constexpr int64_t FAILED_LOGIN_ENTRY_COST = 40;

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

} // namespace

// ---- firewall.db ---------------------------------------------------------------------------------------------------

bool kez_firewall_load(Kez_Server *server) {
    Kez_Firewall &firewall = server->firewall;
    firewall = {};
    const std::string path = firewall_path(*server);
    // A file that exists but cannot be read or parsed stops the start: running without its blacklist, the first save
    // would write the lists over it.
    Dv_File file = kez_read_dv(path, /*success_when_doesnt_exist=*/true);
    if (!file.success) return false;
    if (file.buffer.empty() && file.dv != 0) return true;
    if (!kez_dv_header_is_valid(file, path)) return refuse_unreadable(firewall, path);
    if (file.dv_type != Dv_Type::TEXT) {
        kez_log_damaged_file(path, 0, "it has a binary header where a text one belongs");
        return refuse_unreadable(firewall, path);
    }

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
    const bool decoded = read_text(file.buffer, offset, firewall);
    if (!kez_dv_text_is_whole(file, path, decoded,
                              [&](String_Builder &sb) { write_text(sb, firewall, FIREWALL_ROOT, 0); }))
        return refuse_unreadable(firewall, path);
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
