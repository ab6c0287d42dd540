// Stand-ins for what the server calls of the parts not built yet: the hub channel. Each does the least that keeps a
// server sound and never rewrites a stored file: a server asked for the hub channel does not start.
//
// The parts that build the real procedures replace them here one by one.
#include "Kez_Server.h"

bool kez_server_ipc_init(Kez_Server *) { return false; }
