// Stand-ins for server procedures whose owners come later: the server's connection list with each client's reported
// changelist, and the hook runner. Each keeps the signature its callers use and does only what is stated here; the
// real procedure replaces it (and this file goes once it is empty).
#include "Kez_Flags.h"
#include "Kez_Hooks.h"
#include "Kez_Server.h"
#include "Runtime/Log.h"

// Stand-in: the server record does not list its connections yet, so there is nobody to tell. The real procedure
// pushes kez_committed_cl_changed_notification(project, entry, changed_by) to every other connection whose reported
// changelist lies in `project`.
void kez_server_send_committed_cl_changed_notification(Kez_Server &, Kez_Project &, const Kez_Changelist_Entry &,
                                                       const Kez_Connection &) {}

// The first outcome is the real one; past it (the hub's refusal, hooks switched off, the conditions and the start of
// each matching hook) this is a stand-in that runs nothing.
void kez_server_trigger_hooks(Kez_Server &server, const Kez_Hook_Payload &) {
    if (server.config.hooks.empty()) {
        kez_log(Kez_Log_Level::DEBUG, "Server has no hooks defined, ignoring");
        return;
    }
}
