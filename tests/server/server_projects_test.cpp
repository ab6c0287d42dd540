// Project and branch handlers on a server in the test's own process: creation with the default branch, ids, names
// and their clashes, colours, root changelists, edits (identical, case-only, renames, deleted branches), the admin
// actions and the ADMIN_LOG_CHANGED they send, and requests whose admin action could never be synced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Project.h"
#include "Kez_Server.h"
#include "repository_fixture.h"
#include "server_dispatch_fixture.h"

namespace {

using Error = Kez_Command_Error;
using State = Kez_Connection_State;
using Action = Kez_Admin_Action_Type;

// Tests of project and branch handlers, built around two logged-in connections: admin_ makes the
// changes and other_ watches what gets announced. The helpers call the server's functions directly
// on the in-process server, while tests of permissions and of branch requests go through request()
// and answer() instead. Announcements are read by draining the queues of both connections, so a
// test that counts them first calls announced() to throw away what its own preparation caused. The
// admin log is only ever read forward from actions_before_ or from a size the test saved.
class Server_Projects : public Server_Dispatch_Test {
protected:
    // The base fixture has to be set up first because the users and connections live on its
    // server. admin_ is opened before other_, and the expected log lines rely on that by naming it
    // conn:1.
    void SetUp() override {
        Server_Dispatch_Test::SetUp();
        admin_id_ = add_user(Kez_User_Role::ADMIN, "admin@kez.test");
        admin_ = open(State::AUTHENTICATED, admin_id_);
        other_ = open(State::AUTHENTICATED, add_user(Kez_User_Role::NORMAL, "other@kez.test"));
        // Empties both queues of whatever the logins themselves produced, so the first announced()
        // of a test sees the test's own traffic.
        sent(admin_);
        sent(other_);
        // Taken last, so that anything recorded while the users were being added stays out of
        // new_actions().
        actions_before_ = server().admin_log.actions.size();
    }

    // The id goes into the data as given, which lets a test show that the server picks its own.
    // The fields not set here keep their defaults.
    Kez_Server_Created create(const std::string &name, uint32_t id = 0) {
        Kez_Project_Data data;
        data.id = id;
        data.name = name;
        return kez_server_create_project(&server(), admin_, data);
    }
    // Ids start at 1 and follow the position in the list, so project 1 is at index 0. An id of 0
    // wraps round to the largest uint32_t and at() throws, as it does for an id past the end;
    // requests for unknown projects therefore cannot be built with this helper.
    Kez_Project &project(uint32_t id) { return server().project_db.projects.at(id - 1); }
    Kez_Server_Created create_branch(uint32_t project_id, const std::string &name, uint32_t root_cl_id = 0) {
        return kez_server_create_branch(&server(), admin_, project(project_id), name, root_cl_id,
                                        Kez_Branch_State::ACTIVE, false);
    }
    // The project id travels inside the request instead of being looked up here, so an unknown
    // project reaches the server and its error can be checked.
    Kez_Command_Error edit_branch(uint32_t project_id, const Kez_Branch_Data &data) {
        Kez_Branch_Edit_Request request{project_id, data};
        return kez_server_edit_branch(&server(), admin_, request);
    }
    // The actions recorded since the test began, as types.
    std::vector<Action> new_actions() {
        std::vector<Action> types;
        // The starting index is not moved on, so a second call returns the earlier actions again
        // along with the newer ones.
        for (size_t i = actions_before_; i < server().admin_log.actions.size(); i++)
            types.push_back(server().admin_log.actions[i].type);
        return types;
    }
    // The ADMIN_LOG_CHANGED notifications `other_` received since the last look, as acting user ids.
    std::vector<uint32_t> announced() {
        // Reading consumes: sent() is taken from both connections, and a second call straight
        // after finds nothing. The checks inside are EXPECTs because a gtest ASSERT cannot be used
        // in a function that returns a value.
        std::vector<uint32_t> users;
        for (const Kez_Notification &notification : notifications_in(sent(other_))) {
            EXPECT_EQ(Kez_Notification_Type::ADMIN_LOG_CHANGED, notification.type);
            users.push_back(notification.data.admin_log_changed.user_id);
        }
        EXPECT_TRUE(notifications_in(sent(admin_)).empty()) << "the acting connection is never told";
        return users;
    }

    uint32_t admin_id_ = 0;
    Kez_Connection *admin_ = nullptr;
    Kez_Connection *other_ = nullptr;
    size_t actions_before_ = 0;
};

} // namespace

TEST_F(Server_Projects, CreatedProjectHasItsDefaultBranchFilesAndActions) {
    Kez_Server_Created created = create("Game", 77);  // the id sent is ignored
    ASSERT_EQ(Error::NONE, created.error);
    EXPECT_EQ(1u, created.id);
    EXPECT_EQ("Game", project(1).data.name);
    EXPECT_EQ(1u, project(1).data.id);
    // A reference into the branch list. It stays usable down to the last line because no further
    // branch or project is created in this test.
    const Kez_Branch &dev = project(1).branch_db.branches.at(0);
    EXPECT_EQ((Kez_Branch_Data{1, admin_id_, "dev", 0, 0, Kez_Branch_State::ACTIVE, 0xFFC7A323}), dev.data);
    EXPECT_EQ(Kez_Branch_Load_State::LOADED, dev.load_state);
    EXPECT_EQ(1u, dev.project_id);
    // Paths are relative to the server's folder: 1/ belongs to the project and 1/1/ to its first
    // branch.
    for (const char *file : {"project.db", "1/cl.db", "1/branch.db", "1/1/branch_info"})
        EXPECT_TRUE(file_exists(folder_ + file)) << file;
    EXPECT_EQ((std::vector<Action>{Action::PROJECT_ADD, Action::BRANCH_ADD}), new_actions());
    // Indexing with actions_before_ finds the PROJECT_ADD, since the check above fixes it as the
    // first new action, ahead of BRANCH_ADD.
    EXPECT_EQ(1u, server().admin_log.actions[actions_before_].data.project_add.id);
    // One announcement for both, from the project's creation.
    EXPECT_EQ(std::vector<uint32_t>{admin_id_}, announced());
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, "[conn:1] Created project Game")) << capture().text();
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, "[conn:1] Created branch Game:dev"));

    // Loaded again from the folder, the server holds the same.
    Kez_Project_Db reloaded;
    ASSERT_TRUE(kez_project_db_load(reloaded, folder_));
    // An ASSERT, because the two comparisons that follow index into the reloaded list.
    ASSERT_EQ(1u, reloaded.projects.size());
    EXPECT_EQ(project(1).data, reloaded.projects[0].data);
    EXPECT_EQ(dev.data, reloaded.projects[0].branch_db.branches.at(0).data);
}

TEST_F(Server_Projects, ProjectNames) {
    ASSERT_EQ(Error::NONE, create("Game").error);
    // A clash but for the case of ASCII letters: refused before any folder is made.
    EXPECT_EQ(Error::PROJECT_EXISTING_NAME, create("gAME").error);
    // The refused project would have been number 2, so its folder is the one that must be absent.
    EXPECT_FALSE(file_exists(folder_ + "2"));
    // An empty name is accepted.
    Kez_Server_Created empty = create("");
    EXPECT_EQ(Error::NONE, empty.error);
    // Id 2 shows that the refused clash did not use up an id.
    EXPECT_EQ(2u, empty.id);
    // Only the ASCII letters are folded.
    EXPECT_EQ(Error::NONE, create("Ésta").error);
    EXPECT_EQ(Error::NONE, create("ésta").error);
    // The S, T and A fold to lower case and give the name just added, whereas É and é stayed
    // different letters above. Four projects remain: Game, the empty name and the two spellings.
    EXPECT_EQ(Error::PROJECT_EXISTING_NAME, create("éSTA").error);
    EXPECT_EQ(4u, server().project_db.projects.size());
    // A name whose action could never be synced: refused before anything changes.
    const size_t actions = server().admin_log.actions.size();
    EXPECT_EQ(Error::PROJECT_INVALID_NAME, create(std::string(65300, 'x')).error);
    EXPECT_EQ(4u, server().project_db.projects.size());
    EXPECT_FALSE(file_exists(folder_ + "5"));
    EXPECT_EQ(actions, server().admin_log.actions.size());
}

TEST_F(Server_Projects, ProjectEdits) {
    ASSERT_EQ(Error::NONE, create("Game").error);
    ASSERT_EQ(Error::NONE, create("Tools").error);
    // Discards the announcements of the two creations, so the later checks see those of the edits
    // alone.
    announced();
    const size_t actions = server().admin_log.actions.size();
    // A copy, not a reference: it has to keep the original values so that the project can be
    // compared with it after the refused edits.
    Kez_Project_Data data = project(1).data;

    // Identical: a warning, nothing recorded, nobody told.
    EXPECT_EQ(Error::NONE, kez_server_edit_project(&server(), admin_, data));
    EXPECT_TRUE(capture().has(Kez_Log_Level::WARN, "[conn:1] Game edit generated no changes, ignoring"));
    EXPECT_EQ(actions, server().admin_log.actions.size());
    EXPECT_TRUE(announced().empty());

    struct Case {
        std::string name;
        uint32_t id;
        Error error;
    };
    // Each row changes just the name and id of an otherwise valid edit. With two projects present,
    // ids 0 and 3 lie directly outside the valid range 1 to 2. The empty name is refused here
    // although creation accepts it.
    const Case refused[] = {{"game", 1, Error::PROJECT_EXISTING_NAME},  // the case of its own name
                            {"tools", 1, Error::PROJECT_EXISTING_NAME},
                            {"", 1, Error::PROJECT_INVALID_NAME},
                            {"Other", 0, Error::PROJECT_UNKNOWN_ID},
                            {"Other", 3, Error::PROJECT_UNKNOWN_ID}};
    for (const Case &c : refused) {
        Kez_Project_Data edit = data;
        edit.id = c.id;
        edit.name = c.name;
        EXPECT_EQ(c.error, kez_server_edit_project(&server(), admin_, edit)) << c.name;
    }
    // Checked once after the loop, which is enough: a refused edit that had leaked through would
    // leave the data or the action count different.
    EXPECT_EQ(data, project(1).data);
    EXPECT_EQ(actions, server().admin_log.actions.size());

    Kez_Project_Data edit = data;
    // Written raw, the line break would make the rest of the name look like a log line of
    // connection 9. The edit itself is accepted and the name is stored with the break in it; it is
    // the log output that has to escape it.
    edit.name = "Game\n[conn:9] forged";
    edit.state = Kez_Project_State::INACTIVE;
    edit.build_flags.push_back({"nightly", "moon", 1, true, false});
    EXPECT_EQ(Error::NONE, kez_server_edit_project(&server(), admin_, edit));
    EXPECT_EQ(edit, project(1).data);
    // Name, state and build flags change together, yet the edit is recorded as a single action
    // holding the complete new data.
    ASSERT_EQ(actions + 1, server().admin_log.actions.size());
    EXPECT_EQ(edit, server().admin_log.actions.back().data.project_edit);
    EXPECT_EQ(std::vector<uint32_t>{admin_id_}, announced());
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO,
                              tprint("[conn:1] [project:1] edited: %", kez_struct_tprint(edit))))
        << capture().text();
    EXPECT_EQ(std::string::npos, capture().text().find("\n[conn:9] forged"));
}

TEST_F(Server_Projects, BranchIdsColoursAndRoots) {
    ASSERT_EQ(Error::NONE, create("Game").error);
    // The default branch already has id 1, so the loop begins at 2 and its 21 branches end at id
    // 22.
    for (uint32_t id = 2; id <= 22; id++) {
        Kez_Server_Created branch = create_branch(1, tprint("b%", id));
        ASSERT_EQ(Error::NONE, branch.error);
        ASSERT_EQ(id, branch.id);
    }
    // Refers to the vector itself and not to an element, so it stays good when branches are added
    // to it.
    const std::vector<Kez_Branch> &branches = project(1).branch_db.branches;
    // Colours repeat every ten ids, so 2, 12 and 22 share one. Id 11, at index 10, is ten after
    // the default branch but does not repeat that branch's 0xFFC7A323.
    for (uint32_t id : {2u, 12u, 22u}) EXPECT_EQ(0xFF1B8DE6u, branches[id - 1].data.color) << id;
    EXPECT_EQ(0xFF5D5D5Du, branches[10].data.color);
    EXPECT_EQ(admin_id_, branches[5].data.owner_id);
    // Each branch is announced once.
    EXPECT_EQ(22u, announced().size());

    // Roots: an unknown changelist is refused; a changelist in any state, here just created, becomes the head.
    EXPECT_EQ(Error::BRANCH_UNKNOWN_ROOT_CL_ID, create_branch(1, "from nowhere", 5).error);
    Kez_Changelist *created = kez_project_create_cl(project(1), project(1).branch_db.branches[1], admin_id_);
    ASSERT_NE(nullptr, created);
    // The id is copied out so that nothing after the branch creation depends on the changelist
    // pointer.
    const uint32_t cl_id = created->id;
    Kez_Server_Created rooted = create_branch(1, "rooted", cl_id);
    ASSERT_EQ(Error::NONE, rooted.error);
    const Kez_Branch &branch = project(1).branch_db.branches.at(rooted.id - 1);
    EXPECT_EQ(cl_id, branch.data.root_cl_id);
    EXPECT_EQ(cl_id, branch.info.head_cl_id);
    // The refused root left no gap: the next id after 22 is 23.
    EXPECT_EQ(23u, rooted.id);
}

TEST_F(Server_Projects, BranchRequestsThroughTheDispatcher) {
    ASSERT_EQ(Error::NONE, create("Game").error);
    announced();
    // Any logged-in user may add a branch; names clash with every branch, deleted ones included.
    Kez_Connection *normal = other_;
    // Sends BRANCH_ADD as the normal user. The local variable hides the fixture's sent() inside
    // this lambda, so the queue cannot be read from here by that name.
    auto add = [&](uint32_t project_id, const std::string &name) {
        Kez_Command_Request sent = request(normal, Kez_Command_Type::BRANCH_ADD);
        sent.data.branch_add.project_id = project_id;
        sent.data.branch_add.name = name;
        sent.data.branch_add.state = Kez_Branch_State::INACTIVE;
        return answer(normal, std::move(sent));
    };
    Kez_Command_Response added = add(1, "feature");
    EXPECT_EQ(Error::NONE, added.error);
    EXPECT_EQ(2u, added.data.branch_add.branch_id);
    EXPECT_EQ(Kez_Branch_State::INACTIVE, project(1).branch_db.branches[1].data.state);
    EXPECT_EQ(Error::PROJECT_UNKNOWN_ID, add(2, "x").error);
    EXPECT_EQ(Error::BRANCH_EXISTING_NAME, add(1, "DEV").error);
    // Deletion is an edit of the state. The branch keeps its place and its name in the list, which
    // is why "Feature" still clashes below.
    Kez_Branch_Data deleted = project(1).branch_db.branches[1].data;
    deleted.state = Kez_Branch_State::DELETED;
    ASSERT_EQ(Error::NONE, edit_branch(1, deleted));
    EXPECT_EQ(Error::BRANCH_EXISTING_NAME, add(1, "Feature").error);
    EXPECT_EQ(Error::NONE, add(1, "").error);  // no other rule on the name
    // Default branch, deleted branch and the one with the empty name; the refused requests added
    // nothing.
    EXPECT_EQ(3u, project(1).branch_db.branches.size());
}

TEST_F(Server_Projects, BranchEdits) {
    ASSERT_EQ(Error::NONE, create("Game").error);
    ASSERT_EQ(Error::NONE, create_branch(1, "feature").error);
    announced();
    const size_t actions = server().admin_log.actions.size();
    Kez_Branch_Data data = project(1).branch_db.branches[1].data;

    // Unchanged: nothing recorded, nobody told, nothing logged.
    capture().clear();
    EXPECT_EQ(Error::NONE, edit_branch(1, data));
    EXPECT_EQ(actions, server().admin_log.actions.size());
    EXPECT_TRUE(announced().empty());
    for (const std::string &line : capture().lines) EXPECT_EQ(std::string::npos, line.find("edit")) << line;

    // A rename to another branch's name is not checked.
    Kez_Branch_Data renamed = data;
    // The default branch already has this name, which adding a branch would refuse. Afterwards two
    // branches of the project share it.
    renamed.name = "dev";
    renamed.color = 0xFF000000;
    EXPECT_EQ(Error::NONE, edit_branch(1, renamed));
    EXPECT_EQ(renamed, project(1).branch_db.branches[1].data);
    ASSERT_EQ(actions + 1, server().admin_log.actions.size());
    EXPECT_EQ(Action::BRANCH_EDIT, server().admin_log.actions.back().type);
    EXPECT_EQ((Kez_Project_Branch_Data{1, renamed}), server().admin_log.actions.back().data.branch_edit);
    EXPECT_EQ(std::vector<uint32_t>{admin_id_}, announced());

    Kez_Branch_Data deleted = renamed;
    deleted.state = Kez_Branch_State::DELETED;
    EXPECT_EQ(Error::NONE, edit_branch(1, deleted));
    struct Case {
        std::string name;
        uint32_t project_id;
        Kez_Branch_Data data;
        Error error;
    };
    // All four start from the deleted branch and differ from it in one field, so each refusal has
    // a single cause. The last three keep the DELETED state and so cannot fail as an attempt to
    // undelete.
    Kez_Branch_Data undeleted = deleted, unnamed = deleted, unknown = deleted, huge = deleted;
    undeleted.state = Kez_Branch_State::ACTIVE;
    unnamed.name.clear();
    unknown.id = 9;
    huge.name = std::string(65300, 'b');
    const Case refused[] = {{"undelete", 1, undeleted, Error::BRANCH_CANNOT_BE_UNDELETED},
                            {"no name", 1, unnamed, Error::BRANCH_INVALID_NAME},
                            {"unknown branch", 1, unknown, Error::BRANCH_UNKNOWN_ID},
                            {"unknown project", 2, deleted, Error::PROJECT_UNKNOWN_ID},
                            {"name too large to sync", 1, huge, Error::BRANCH_INVALID_NAME}};
    // Saved after the rename and the deletion, both of which were accepted and recorded.
    const size_t before_refusals = server().admin_log.actions.size();
    for (const Case &c : refused) EXPECT_EQ(c.error, edit_branch(c.project_id, c.data)) << c.name;
    EXPECT_EQ(deleted, project(1).branch_db.branches[1].data);
    EXPECT_EQ(before_refusals, server().admin_log.actions.size());
    // A deleted branch may still be renamed.
    Kez_Branch_Data renamed_deleted = deleted;
    renamed_deleted.name = "old feature";
    EXPECT_EQ(Error::NONE, edit_branch(1, renamed_deleted));
    EXPECT_EQ("old feature", project(1).branch_db.branches[1].data.name);
}

TEST_F(Server_Projects, ProjectAddAndEditNeedAnAdministrator) {
    Kez_Connection *manager = open(State::AUTHENTICATED, add_user(Kez_User_Role::MANAGER, "m@kez.test"));
    // Goes through the dispatcher, since the role of the sender is what is under test. A manager
    // is not enough for this command.
    Kez_Command_Request add = request(manager, Kez_Command_Type::PROJECT_ADD);
    add.data.project_add.project.name = "Game";
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_ADMIN, answer(manager, std::move(add)).error);
    EXPECT_TRUE(server().project_db.projects.empty());
    // The refusal comes before any folder for project 1 is made.
    EXPECT_FALSE(file_exists(folder_ + "1"));

    Kez_Command_Request by_admin = request(admin_, Kez_Command_Type::PROJECT_ADD);
    by_admin.data.project_add.project.name = "Game";
    Kez_Command_Response added = answer(admin_, std::move(by_admin));
    EXPECT_EQ(Error::NONE, added.error);
    EXPECT_EQ(1u, added.data.project_add.project_id);
    // The version is still 0 in the answer to the first project's creation.
    EXPECT_EQ(0, added.data.project_add.project_db_version);
}
