// STAND-INS: the least of workspace procedures that the client calls before their own code exists. Each is replaced
// by its real definition when that lands (a duplicate definition then fails the link, which marks this file for
// removal).
#pragma once

#include <cstdint>

#include "Kez_Workspace.h"

// The workspace changelist with that id, or null.
Kez_Workspace_Changelist *kez_workspace_get_changelist(Kez_Workspace &workspace, int64_t id);
