// Stand-ins for what the server calls of the parts not built yet: the abort of a shelf removal and the hub channel.
// Each does the least that keeps a server sound and never rewrites a stored file: the connection's own teardown ends
// its shelf removals, and a server asked for the hub channel does not start.
//
// The parts that build the real procedures replace them here one by one.
#include "Kez_Server.h"

void kez_server_shelf_remove_abort(Kez_Server *, Kez_Connection *, uint64_t) {}

bool kez_server_ipc_init(Kez_Server *) { return false; }
