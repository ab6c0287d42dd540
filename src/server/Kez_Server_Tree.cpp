// The tree rule on the server: a shelve, a shelf removal and a commit are refused when the revision they would store
// or commit leaves its branch's assets in a state no client can get (see Kez_Asset_Tree.h and Kez_Server.h).
#include "Kez_Asset_Tree.h"
#include "Kez_Connection.h"
#include "Kez_Server.h"
#include "Kez_Server_Checks.h"
#include "Runtime/Log.h"

namespace {

bool keeps_asset_tree(const Kez_Connection &connection, Kez_Project &project, Kez_Branch &branch,
                      const Kez_Asset_Tree_Edit &edit, std::string_view what) {
    const Kez_Asset_Tree_Fault fault = kez_asset_tree_check(project, branch.asset_db, edit);
    if (!fault) return true;
    kez_connection_log(connection, Kez_Log_Level::ERROR, "Refused % on branch %: %", what, branch.data.id,
                       kez_asset_tree_fault_tprint(project, fault));
    return false;
}

} // namespace

bool kez_server_revision_keeps_asset_tree(const Kez_Connection &connection, Kez_Project &project, Kez_Branch &branch,
                                          const Kez_Changelist_Revision &revision, std::string_view what) {
    Kez_Asset_Tree_Edit edit;
    kez_asset_tree_edit_add_revision(edit, revision);
    return keeps_asset_tree(connection, project, branch, edit, what);
}

bool kez_server_shelve_keeps_asset_tree(Kez_Server *server, const Kez_Connection &connection,
                                        const Kez_Changelist_Shelve &shelve) {
    const std::string what =
        tprint("shelf %", kez_shelf_id_tprint(shelve.cl_id, shelve.server_only.cl_revision.revision));
    Kez_Server_Branch_Lookup found = kez_server_get_branch(*server, shelve.project_id, shelve.branch_id);
    const Kez_Changelist *cl = found.project ? kez_project_get_cl(*found.project, shelve.cl_id) : nullptr;
    // Gets and commits take the changelist's own branch, which a shelve need not have named.
    if (cl && cl->branch_id != shelve.branch_id)
        found = kez_server_get_branch(*server, shelve.project_id, cl->branch_id);
    if (!cl || !found.branch) {
        kez_connection_log(connection, Kez_Log_Level::ERROR, "Refused %: its changelist's branch cannot be found",
                           what);
        return false;
    }
    const Kez_Changelist_Shelve::Server_Only &server_only = shelve.server_only;
    Kez_Asset_Tree_Edit edit;
    kez_asset_tree_edit_add_revision(edit, server_only.cl_revision);
    for (const auto &[asset_id, change] : server_only.changes_to_copy) kez_asset_tree_edit_add_change(edit, change);
    for (const auto &[asset_id, rename] : server_only.renames_to_copy) kez_asset_tree_edit_add_rename(edit, rename);
    return keeps_asset_tree(connection, *found.project, *found.branch, edit, what);
}
