// STAND-INS: see Kez_Client_Stand_Ins.h.
#include "Kez_Client_Stand_Ins.h"

// The result points at the entry inside `ws_changelists`, so callers change the live one.
Kez_Workspace_Changelist *kez_workspace_get_changelist(Kez_Workspace &workspace, int64_t id) {
    for (Kez_Workspace_Changelist &ws_cl : workspace.ws_changelists)
        if (ws_cl.id == id) return &ws_cl;
    return nullptr;
}
