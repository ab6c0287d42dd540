// Stand-ins for what the server calls of the parts not built yet: the maintenance task, the forced hook, the hook
// runner, the aborts of work in progress, the integrity checks and the hub channel. Each does the least that keeps a
// server sound and never rewrites a stored file: a request handler answers INTERNAL_ERROR with an ERROR line saying
// it is not built yet (so that no client takes an empty answer for a success), no maintenance task starts, no hook
// runs, the connection's own teardown ends its work in progress, no integrity check runs, and a server asked for the
// hub channel does not start.
//
// The parts that build the real procedures replace them here one by one.
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Flags.h"
#include "Kez_Hooks.h"
#include "Kez_Maintenance.h"
#include "Kez_Server.h"
#include "Kez_User.h"
#include "Runtime/Log.h"

namespace {

// A request whose handler this build lacks.
Kez_Command_Error not_built_yet(Kez_Connection *connection, std::string_view handler) {
    kez_connection_log(*connection, Kez_Log_Level::ERROR, "The handler % is not built into this server yet", handler);
    return Kez_Command_Error::INTERNAL_ERROR;
}

} // namespace

Kez_Command_Error kez_server_force_trigger_hook(Kez_Server *, Kez_Connection *connection,
                                                const Kez_Hook_Force_Trigger_Request *,
                                                Kez_Hook_Force_Trigger_Response *) {
    return not_built_yet(connection, "kez_server_force_trigger_hook");
}

bool kez_maintenance_is_running(const Kez_Maintenance &maintenance) {
    return maintenance.current_purge_index < static_cast<int64_t>(maintenance.purges.size());
}

Kez_Maintenance kez_maintenance_create(Kez_Server *, int64_t, std::span<const Kez_Purge::Type>) {
    kez_log(Kez_Log_Level::ERROR, "The maintenance task is not built into this server yet, no task started");
    return {};
}

void kez_maintenance_process(Kez_Maintenance *, Kez_Storage_Stats *) {}

void kez_server_shelve_abort(Kez_Server *, Kez_Connection *, uint64_t) {}

void kez_server_shelf_remove_abort(Kez_Server *, Kez_Connection *, uint64_t) {}

void kez_server_abort_connection_integrity_checks(Kez_Server *, Kez_Connection *) {}

void kez_server_check_integrity(Kez_Server *, uint32_t) {}

bool kez_server_ipc_init(Kez_Server *) { return false; }

// The first outcome is the real one; past it (the hub's refusal, hooks switched off, the conditions and the start of
// each matching hook) nothing runs yet.
void kez_server_trigger_hooks(Kez_Server &server, const Kez_Hook_Payload &) {
    if (server.config.hooks.empty()) {
        kez_log(Kez_Log_Level::DEBUG, "Server has no hooks defined, ignoring");
        return;
    }
}
