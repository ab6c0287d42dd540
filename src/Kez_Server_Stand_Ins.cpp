// Stand-ins for what the server calls of the parts not built yet: the firewall loader and its edits, the abort of a
// shelf removal and the hub channel. Each does the least that keeps a server sound and never rewrites a stored file: a
// loader reads a missing file as an empty store and refuses an existing one (so the server does not start without
// what that file holds), automatic blacklisting adds nothing, a request handler answers INTERNAL_ERROR with an ERROR
// line saying it is not built yet (so that no client takes an empty answer for a success), the connection's own
// teardown ends its shelf removals, and a server asked for the hub channel does not start.
//
// The parts that build the real procedures replace them here one by one.
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Firewall.h"
#include "Kez_Flags.h"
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

// A request whose handler this build lacks.
Kez_Command_Error not_built_yet(Kez_Connection *connection, std::string_view handler) {
    kez_connection_log(*connection, Kez_Log_Level::ERROR, "The handler % is not built into this server yet", handler);
    return Kez_Command_Error::INTERNAL_ERROR;
}

} // namespace

bool kez_firewall_load(Kez_Server *server) { return refuse_existing_store(server, "firewall.db"); }

// Automatic blacklisting (a hostile peer) adds nothing; an administrator's request is refused.
Kez_Command_Error kez_server_add_blacklist(Kez_Server *, Kez_Connection *connection, std::string_view,
                                           Kez_Blacklist_Reason reason) {
    if (reason != Kez_Blacklist_Reason::MANUALLY_ADDED) return Kez_Command_Error::NONE;
    return not_built_yet(connection, "kez_server_add_blacklist");
}

Kez_Command_Error kez_server_add_whitelist(Kez_Server *, Kez_Connection *connection, std::string_view) {
    return not_built_yet(connection, "kez_server_add_whitelist");
}

Kez_Command_Error kez_server_remove_whitelist(Kez_Server *, Kez_Connection *connection, std::string_view) {
    return not_built_yet(connection, "kez_server_remove_whitelist");
}

Kez_Command_Error kez_server_remove_blacklist(Kez_Server *, Kez_Connection *connection, std::string_view) {
    return not_built_yet(connection, "kez_server_remove_blacklist");
}

Kez_Command_Error kez_server_get_firewall(Kez_Server *, Kez_Firewall_Get_Request *, Kez_Firewall_Get_Response *) {
    kez_log(Kez_Log_Level::ERROR, "The handler kez_server_get_firewall is not built into this server yet");
    return Kez_Command_Error::INTERNAL_ERROR;
}

void kez_server_shelf_remove_abort(Kez_Server *, Kez_Connection *, uint64_t) {}

bool kez_server_ipc_init(Kez_Server *) { return false; }
