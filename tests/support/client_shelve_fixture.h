// Starts a shelve of a workspace changelist the way the commit path does, through kez_client_shelve with the
// changelist's files: the client busy SHELVING, a new shelve record on the connection with the chosen files, the
// changelist SHELVING, then kez_client_shelve_begin. Used by the shelving tests and by the driver's `shelve` action.
#pragma once

#include <span>
#include <vector>

#include "Kez_Client.h"

// The shelve's id, or 0 when the client refused to shelve now (not connected, busy, a file not idle or with a
// conflict to resolve).
inline uint64_t shelve_fixture_start(Kez_Client &client, int64_t ws_cl_id, std::span<const uint32_t> reverts = {},
                                     const Kez_Post_Shelve_Options &options = {}) {
    Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(client.workspace, ws_cl_id);
    if (!ws_cl) return 0;
    const uint64_t before = client.connection.last_shelve_id;
    const std::vector<Flat_Array_Locator> files = ws_cl->files;
    kez_client_shelve(client, *ws_cl, files, reverts, options);
    return client.connection.last_shelve_id != before ? client.connection.last_shelve_id : 0;
}
