// Stand-ins for what the server calls of the parts not built yet: the firewall loader, blacklisting, the maintenance
// task, the request and notification handlers, the aborts of work in progress, the integrity checks, the hub channel
// and the ADMIN_LOG_CHANGED notification. Each does the least that keeps a server sound and never rewrites a stored
// file: a loader reads a missing file as an empty store and refuses an existing one (so the server does not start
// without what that file holds), blacklisting adds nothing, no maintenance task starts, a queued request waits, a
// client's notification is dropped, the connection's own teardown ends its work in progress, no integrity check runs,
// a server asked for the hub channel does not start, and no notification is sent (clients see administrative changes
// at their next admin-log sync).
//
// The parts that build the real procedures replace them here one by one.
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Firewall.h"
#include "Kez_Maintenance.h"
#include "Kez_Server.h"
#include "Kez_User.h"
#include "File_Journal/Durable_File.h"
#include "Runtime/Log.h"

namespace {

// A missing store is empty; an existing one cannot be read by this build, and starting without it would lose or
// weaken what it holds.
bool refuse_existing_store(Kez_Server *server, std::string_view file_name) {
    std::string path = kez_server_get_path_talloc(*server, file_name);
    if (!durable_file::exists(path)) return true;
    kez_log(Kez_Log_Level::ERROR, "This build cannot read % yet; not starting so that it stays as it is", path);
    return false;
}

} // namespace

bool kez_firewall_load(Kez_Server *server) { return refuse_existing_store(server, "firewall.db"); }

Kez_Command_Error kez_server_add_blacklist(Kez_Server *, Kez_Connection *, std::string_view, Kez_Blacklist_Reason) {
    return Kez_Command_Error::NONE;
}

bool kez_maintenance_is_running(const Kez_Maintenance &maintenance) {
    return maintenance.current_purge_index < static_cast<int64_t>(maintenance.purges.size());
}

Kez_Maintenance kez_maintenance_create(Kez_Server *, int64_t, std::span<const Kez_Purge::Type>) { return {}; }

void kez_maintenance_process(Kez_Maintenance *, Kez_Storage_Stats *) {}

void kez_server_handle_request(Kez_Server *, Kez_Connection *) {}

void kez_server_handle_notification(Kez_Server *, Kez_Connection *, Kez_Notification *notification) {
    kez_notification_reset(*notification);
}

void kez_server_shelve_abort(Kez_Server *, Kez_Connection *, uint64_t) {}

void kez_server_shelf_remove_abort(Kez_Server *, Kez_Connection *, uint64_t) {}

void kez_server_abort_connection_integrity_checks(Kez_Server *, Kez_Connection *) {}

void kez_server_check_integrity(Kez_Server *, uint32_t) {}

bool kez_server_ipc_init(Kez_Server *) { return false; }

void kez_server_send_admin_log_changed_notification(Kez_Server *, Kez_Connection *) {}
