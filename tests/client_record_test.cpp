// The client record's path builders and branch look-up.
#include <gtest/gtest.h>

#include "Kez_Client.h"
#include "test_support.h"

// Nothing here sets the client's project or branch id, so the 3 and 2 in the paths come from the
// arguments or, in the last case, from branch_path, which is used as it stands.
TEST(Client_Record, PathsUnderTheMetadataFolder) {
    Kez_Client client;
    client.workspace.path = "/ws/";
    client.workspace.branch_path = "/ws/.kez/3/2/";
    EXPECT_EQ(kez_client_get_path_talloc(client, "workspace.cfg"), "/ws/.kez/workspace.cfg");
    EXPECT_EQ(kez_client_get_path_talloc(client, 3u), "/ws/.kez/3/");
    EXPECT_EQ(kez_client_get_path_talloc(client, 3u, 2u, "lock.db"), "/ws/.kez/3/2/lock.db");
    EXPECT_EQ(kez_client_get_branch_path_talloc(client, "merge.db"), "/ws/.kez/3/2/merge.db");
}

TEST(Client_Record, BranchOfTheWorkspace) {
    Kez_Client client;
    Kez_Project project;
    project.data.id = 1;
    kez_project_db_add(client.project_db, project);
    Kez_Branch branch;
    branch.data.id = 2;
    kez_project_add_branch(client.project_db.projects[0], branch);

    // The case {2, 1} swaps the two stored ids; {1, 0} and {1, 3} name the right project with a
    // branch it does not have.
    struct Case {
        uint32_t project_id, branch_id;
        bool found;
    } cases[] = {{1, 2, true}, {0, 2, false}, {2, 1, false}, {1, 0, false}, {1, 3, false}};
    for (const Case &c : cases) {
        client.workspace.project_id = c.project_id;
        client.workspace.branch_id = c.branch_id;
        // A miss gives two nulls: for 1/3 the project exists, yet p must be null as well.
        auto [b, p] = kez_client_get_branch(client);
        EXPECT_EQ(b != nullptr, c.found) << c.project_id << "/" << c.branch_id;
        EXPECT_EQ(p != nullptr, c.found) << c.project_id << "/" << c.branch_id;
        if (c.found) {
            EXPECT_EQ(b->data.id, 2u);
        }
    }
}
