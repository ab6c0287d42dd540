// Who may change a changelist, and what a changelist may leave its branch as: the checks that shelves, shelf
// removals and commits run before they change anything (Kez_Server_Commit.cpp, Kez_Server_Tree.cpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "Kez_Server.h"

// Below MANAGER a changelist takes a shelve, a shelf removal or a commit from its owner only (from any of the owner's
// machines): INSUFICIENT_PERMISSIONS_MANAGER, logged with `what` was asked, for anyone else. A MANAGER or ADMIN may
// act on any changelist.
Kez_Command_Error kez_server_check_cl_owner(Kez_Server &server, const Kez_Connection &connection,
                                            const Kez_Changelist &cl, std::string_view what);
// After a change to changelist `cl_id` of `project_id` that `owner_id` owned when it began: CL_EDITED in the admin log
// (announced to the other connections) when the connection's user is not that owner; nothing for one's own.
void kez_server_record_cl_edited(Kez_Server *server, Kez_Connection *connection, uint32_t project_id, uint32_t cl_id,
                                 uint32_t owner_id);
// Whether a revision stored or committed on `branch` leaves the branch's assets a tree that every client can write
// into a workspace (Kez_Asset_Tree.h; Kez_Server_Tree.cpp): false after an ERROR on the connection saying that
// `what` (a shelf, a commit) is refused and why. The shelve's form checks the revision SHELVE_END would make: its
// changes and renames with those carried over from the previous revision, on the changelist's own branch.
bool kez_server_revision_keeps_asset_tree(const Kez_Connection &connection, Kez_Project &project, Kez_Branch &branch,
                                          const Kez_Changelist_Revision &revision, std::string_view what);
bool kez_server_shelve_keeps_asset_tree(Kez_Server *server, const Kez_Connection &connection,
                                        const Kez_Changelist_Shelve &shelve);
