// Stand-ins for what the server calls of the parts not built yet: the abort of a shelf removal. Each does the least
// that keeps a server sound and never rewrites a stored file: the connection's own teardown ends its shelf removals.
//
// The parts that build the real procedures replace them here one by one.
#include "Kez_Server.h"

void kez_server_shelf_remove_abort(Kez_Server *, Kez_Connection *, uint64_t) {}
