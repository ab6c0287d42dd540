// The admin-log sync answer and the replay of its actions on a hand-pumped client: every action type, the refusals,
// the ids that must come in order, the paged answer, and the lists it prints.
#include <gtest/gtest.h>

#include <filesystem>

#include "client_metadata_test_support.h"

using Action = Kez_Admin_Action_Type;
using Level = Kez_Log_Level;

namespace {

// A client with a new workspace and its admin log loaded, ready to replay actions. Tests call
// sync() repeatedly on one instance to build state up, then look at the copies in memory, the
// files below .kez and the captured log.
struct Replay_Client {
    Hand_Client client;
    std::string root;
    Replay_Client() {
        // The root has to be set before the load, because kez() builds its path from it.
        root = client.make_workspace();
        kez_admin_log_load(client->admin_log, kez(""));
    }
    std::string kez(std::string_view sub) const { return root + ".kez/" + std::string(sub); }

    // One admin-log sync answered with every action in one part.
    void sync(std::vector<Kez_Admin_Action> actions, Kez_Client_Print_Mask mask = {}, std::string project = {},
              uint32_t cl_id = 0) {
        // The request must be pending before it can be answered. The mask, project and changelist
        // id travel with it and select what is printed once the sync is done.
        kez_client_sync_admin_log(*client, false, mask, project, cl_id);
        // The total covers the actions already held plus the new ones, so reaching it ends the
        // request in one part: with 4 held and 6 sent it is 10. It is computed before the vector
        // is moved from on the next line.
        const int64_t total = static_cast<int64_t>(client->admin_log.actions.size() + actions.size());
        test_answer_admin_log(client, std::move(actions), total);
    }
};

// The smallest state the other actions can build on: the next user, project and branch ids are all
// 2 afterwards. The bot has an id of its own and is kept apart from the user table, so it does not
// shift the next user id.
std::vector<Kez_Admin_Action> base_actions() {
    return {test_user_action(Action::USER_ADD, 1, "ann", Kez_User_Role::ADMIN),
            test_user_action(Action::USER_ADD, KEZ_BOT_USER_ID, "bot", Kez_User_Role::BOT),
            test_project_action(Action::PROJECT_ADD, 1, "alpha"),
            test_branch_action(Action::BRANCH_ADD, 1, 1, "dev")};
}

} // namespace

// The actions go out in one sync, and the later ones rely on the earlier: an edit or a tag finds
// its user or project only because its add was replayed before it.
TEST(Client_Admin_Log_Replay, EveryActionTypeReachesTheCopiesAndTheirFiles) {
    Replay_Client c;
    std::vector<Kez_Admin_Action> actions = base_actions();
    actions.push_back(test_user_action(Action::USER_ADD, 2, "bob", Kez_User_Role::NORMAL, 0x77));
    // The edit carries permissions 0x11 on purpose: name, email and role must change while the
    // 0x77 from the add remains.
    actions.push_back(test_user_action(Action::USER_EDIT, 2, "robert", Kez_User_Role::MANAGER, 0x11));
    Kez_Admin_Action reset;
    reset.type = Action::USER_RESET_PASSWORD;
    reset.data.user_reset_password = 2;
    actions.push_back(reset);
    actions.push_back(test_project_action(Action::PROJECT_EDIT, 1, "alpha-renamed"));
    actions.push_back(test_branch_action(Action::BRANCH_ADD, 1, 2, "feature"));
    actions.push_back(test_branch_action(Action::BRANCH_EDIT, 1, 2, "feature-2"));
    // The tags cover a move and a removal. "a" goes from changelist 10 to 12, its old place given
    // as the last argument, and "gone" is added and taken away again, so 10 ends with "b", 12 with
    // "a" and 3 with nothing.
    actions.push_back(test_tag_add(1, "a", 10));
    actions.push_back(test_tag_add(1, "b", 10));
    actions.push_back(test_tag_add(1, "a", 12, 10));  // moved
    actions.push_back(test_tag_add(1, "gone", 3));
    actions.push_back(test_tag_remove(1, "gone"));
    Kez_Admin_Action edited;
    edited.type = Action::CL_EDITED;
    edited.data.cl_edited = {1, 4};
    actions.push_back(edited);
    // Both address fields are filled whatever the type, so one loop serves the four firewall
    // actions.
    for (Action type : {Action::WHITELIST_ADD, Action::WHITELIST_REMOVE, Action::BLACKLIST_ADD,
                        Action::BLACKLIST_REMOVE}) {
        Kez_Admin_Action address;
        address.type = type;
        address.data.whitelist_add.ip = "10.0.0.1";
        address.data.blacklist_add.ip = "10.0.0.1";
        actions.push_back(address);
    }
    // Counted here because the vector is moved from on the next line.
    const size_t count = actions.size();
    c.sync(std::move(actions));

    Kez_Client &client = *c.client;
    EXPECT_EQ(client.admin_log.actions.size(), count);
    ASSERT_EQ(client.user_db.users.size(), 2u);
    const Kez_User_Data &bob = client.user_db.users[1].data;
    EXPECT_EQ(bob.email, "robert@kez.test");
    EXPECT_EQ(bob.username, "robert");
    EXPECT_EQ(bob.role, Kez_User_Role::MANAGER);
    EXPECT_EQ(bob.permissions, 0x77u);  // the stored permissions stay
    EXPECT_EQ(client.user_db.bot.data.username, "bot");
    ASSERT_EQ(client.project_db.projects.size(), 1u);
    Kez_Project &project = client.project_db.projects[0];
    EXPECT_EQ(project.data.name, "alpha-renamed");
    // A project's folder is named after its id, so the rename above does not move its files.
    EXPECT_EQ(project.path, c.kez("1/"));
    ASSERT_EQ(project.branch_db.branches.size(), 2u);
    EXPECT_EQ(project.branch_db.branches[1].data.name, "feature-2");
    EXPECT_EQ(project.branch_db.branches[1].project_id, 1u);
    EXPECT_TRUE(kez_project_get_cl_tags(project, 10).size() == 1 && kez_project_get_cl_tags(project, 10)[0] == "b");
    ASSERT_EQ(kez_project_get_cl_tags(project, 12).size(), 1u);
    EXPECT_EQ(kez_project_get_cl_tags(project, 12)[0], "a");
    EXPECT_TRUE(kez_project_get_cl_tags(project, 3).empty());

    // Branch folders lie inside their project's folder, so 1/2/branch_info belongs to branch 2 of
    // project 1.
    for (std::string_view file : {"admin_log.db", "user.db", "project.db", "1/branch.db", "1/tag.db",
                                  "1/1/branch_info", "1/2/branch_info"}) {
        EXPECT_TRUE(std::filesystem::exists(c.kez(file))) << file;
    }
    // What was written reads back as the copies hold it.
    Kez_User_Db users;
    // Loading into new objects makes the comparison one between the files and the client's memory,
    // not of memory with itself.
    ASSERT_TRUE(kez_user_db_load(users, c.kez(""), nullptr));
    ASSERT_EQ(users.users.size(), 2u);
    EXPECT_EQ(users.users[1].data, bob);
    Kez_Project_Db projects;
    ASSERT_TRUE(kez_project_db_load(projects, c.kez("")));
    ASSERT_EQ(projects.projects.size(), 1u);
    EXPECT_EQ(projects.projects[0].branch_db.branches[1].data.name, "feature-2");
    EXPECT_EQ(kez_project_get_cl_tags(projects.projects[0], 12).size(), 1u);
    Kez_Admin_Log log;
    ASSERT_TRUE(kez_admin_log_load(log, c.kez("")));
    EXPECT_EQ(log.actions.size(), count);
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Finished syncing admin log (received " + std::to_string(count) +
                                                  " actions)"))
        << c.client.log.text();
    EXPECT_EQ(c.client.log.assertions(), 0);
}

// Five actions that cannot be applied are followed by one that can. Each refusal is logged and the
// replay goes on, so bob, the last, is still added.
TEST(Client_Admin_Log_Replay, RefusalsAreLoggedAndTheRestGoesOn) {
    Replay_Client c;
    c.sync(base_actions());
    c.client.log.clear();
    c.sync({test_user_action(Action::USER_ADD, 1, "again"), test_user_action(Action::USER_EDIT, 9, "nobody"),
            test_project_action(Action::PROJECT_EDIT, 4, "nowhere"), test_tag_add(7, "t", 1),
            test_tag_remove(7, "t"), test_user_action(Action::USER_ADD, 2, "bob")});
    const Log_Capture &log = c.client.log;
    // A repeated add is a warning and shows the user already held, ann the admin. An edit of a
    // missing user is an error and shows the data received, as there is nothing stored to show.
    EXPECT_TRUE(log.has(Level::WARN, "Received admin log action to add user, however this user already exists in our "
                                     "db, ignoring: [user:1] = {ann@kez.test, ann, Admin}"))
        << log.text();
    EXPECT_TRUE(log.has(Level::ERROR, "Received admin log action to edit user, however this user doesn't exists in "
                                      "our db, ignoring: [user:9] = {nobody@kez.test, nobody, Normal}"))
        << log.text();
    EXPECT_TRUE(test_log_contains(log, "Received admin log action to edit project, however this project doesn't "
                                       "exist in our db, ignoring: {"));
    EXPECT_TRUE(log.has(Level::ERROR, "Received an admin action to add tag t to a changelist on project id 7, but "
                                      "this project doesn't exist. This should never happen!"));
    EXPECT_TRUE(log.has(Level::ERROR, "Received an admin action to remove tag t from a changelist on project id 7, "
                                      "but this project doesn't exist. This should never happen!"));
    ASSERT_EQ(c.client->user_db.users.size(), 2u);
    EXPECT_EQ(c.client->user_db.users[0].data.username, "ann");
    // The 4 base actions and all 6 of the second sync are recorded, refused ones included, which
    // keeps the client's count in step with the server's.
    EXPECT_EQ(c.client->admin_log.actions.size(), 10u);
}

// Safe form: ids from the server keep the tables aligned, an id that is not the next one is skipped (and still
// recorded in the admin log), and no id 0 makes a folder.
TEST(Client_Admin_Log_Replay, OnlyTheNextIdIsAdded) {
    // An add whose id is not the next one, and the error it must log.
    struct Case {
        Kez_Admin_Action action;
        std::string line;
    };
    // After the base actions the next id is 2 in the three tables. The cases try ids beyond it,
    // the id 0 and, for projects, an id already taken; the tables are indexed by id minus one, so
    // accepting one of these would misplace entries.
    const std::vector<Case> cases = {
        {test_user_action(Action::USER_ADD, 5, "far"),
         "Received admin log action to add user with id 5, but the next id is 2, ignoring"},
        {test_project_action(Action::PROJECT_ADD, 0, "zero"),
         "Received admin log action to add project with id 0, but the next id is 2, ignoring"},
        {test_project_action(Action::PROJECT_ADD, 3, "three"),
         "Received admin log action to add project with id 3, but the next id is 2, ignoring"},
        {test_project_action(Action::PROJECT_ADD, 1, "one-again"),
         "Received admin log action to add project with id 1, but the next id is 2, ignoring"},
        {test_branch_action(Action::BRANCH_ADD, 1, 4, "four"),
         "Received admin log action to add branch with id 4, but the next id is 2, ignoring"},
        {test_branch_action(Action::BRANCH_ADD, 1, 0, "zero"),
         "Received admin log action to add branch with id 0, but the next id is 2, ignoring"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.line);
        Replay_Client c;
        // The base is replayed on a new client for each case, so that the next id is 2 each time.
        c.sync(base_actions());
        c.sync({test.action});
        EXPECT_TRUE(c.client.log.has(Level::ERROR, test.line)) << c.client.log.text();
        // 4 base actions plus the skipped one: it is recorded although it changed no table.
        EXPECT_EQ(c.client->admin_log.actions.size(), 5u);
        EXPECT_EQ(c.client->user_db.users.size(), 1u);
        ASSERT_EQ(c.client->project_db.projects.size(), 1u);
        EXPECT_EQ(c.client->project_db.projects[0].data.name, "alpha");
        EXPECT_EQ(c.client->project_db.projects[0].branch_db.branches.size(), 1u);
        // Folders are named after ids, so a skipped project or branch must not leave one behind.
        EXPECT_FALSE(std::filesystem::exists(c.kez("0")));
        EXPECT_FALSE(std::filesystem::exists(c.kez("1/0")));
        EXPECT_FALSE(std::filesystem::exists(c.kez("3")));
    }
}

// 2500 actions arrive as 1000, 1000 and 500. Ids continue across the parts, since a user whose id
// is not the next one would be skipped.
TEST(Client_Admin_Log_Replay, APagedAnswerKeepsTheRequestUntilItsLastPart) {
    Replay_Client c;
    kez_client_sync_admin_log(*c.client, false, {}, {}, 0);
    // Taken before the first part, to show that the full parts leave this same request pending and
    // do not replace it with a new one.
    const uint64_t id = test_oldest_request_id(c.client);
    uint32_t next_user = 1;
    for (int64_t part_size : {1000, 1000, 500}) {
        std::vector<Kez_Admin_Action> actions;
        for (int64_t i = 0; i < part_size; i++) {
            actions.push_back(test_user_action(Action::USER_ADD, next_user, "u" + std::to_string(next_user)));
            next_user++;
        }
        // The total is 2500 in every part; with 1000 and then 2000 actions held the client can
        // tell that more will follow.
        test_answer_admin_log(c.client, std::move(actions), 2500);
        if (part_size == 1000) {
            EXPECT_EQ(test_oldest_request_id(c.client), id);
        }
    }
    EXPECT_EQ(c.client->connection.requests.count, 0);
    EXPECT_EQ(c.client->user_db.users.size(), 2500u);
    EXPECT_EQ(c.client->admin_log.actions.size(), 2500u);
    // The closing line counts the last part, 500, and not the whole 2500; the earlier parts write
    // no such line.
    EXPECT_TRUE(c.client.log.has(Level::INFO, "Finished syncing admin log (received 500 actions)"))
        << c.client.log.text();
    EXPECT_FALSE(test_log_contains(c.client.log, "received 1000 actions"));

    c.client.log.clear();
    // An empty answer with a total of 0 also has to end the request, and with nothing to record it
    // creates no admin_log.db.
    Replay_Client empty;
    kez_client_sync_admin_log(*empty.client, false, {}, {}, 0);
    test_answer_admin_log(empty.client, {}, 0);
    EXPECT_TRUE(empty.client.log.has(Level::INFO, "Finished syncing admin log, nothing received"));
    EXPECT_EQ(empty.client->connection.requests.count, 0);
    EXPECT_FALSE(std::filesystem::exists(empty.kez("admin_log.db")));
}

// The first sync fills the copies. The later ones bring no actions, so what they log comes from
// the copies, as chosen by the mask, the project and the changelist id. The log is cleared between
// them so that a line from one list cannot satisfy a check on the next.
TEST(Client_Admin_Log_Replay, PrintedLists) {
    using Mask = Kez_Client_Print_Mask;
    Replay_Client c;
    std::vector<Kez_Admin_Action> actions = base_actions();
    actions.push_back(test_user_action(Action::USER_ADD, 2, "bob"));
    actions.push_back(test_branch_action(Action::BRANCH_ADD, 1, 2, "main"));
    for (std::string name : {"a", "b", "c"}) actions.push_back(test_tag_add(1, name, 12));
    actions.push_back(test_tag_add(1, "old", 9));
    c.sync(std::move(actions));
    const Log_Capture &log = c.client.log;

    c.client.log.clear();
    // The two bits are joined as integers and cast back, so that one sync prints both lists; users
    // come before projects.
    c.sync({}, static_cast<Mask>(static_cast<int64_t>(Mask::USERS) | static_cast<int64_t>(Mask::PROJECTS)));
    // Ann and bob; the bot was added as well but is not counted.
    EXPECT_TRUE(log.has(Level::INFO, "Users: 2")) << log.text();
    EXPECT_TRUE(log.has(Level::INFO, "\t{ data: [user:2] = {bob@kez.test, bob, Normal}; num_connections_logged_in: 0; }"))
        << log.text();
    EXPECT_TRUE(log.has(Level::INFO, "Projects: 1"));
    EXPECT_TRUE(log.has(Level::INFO, "  Id: 1 | Name: alpha | State: ACTIVE")) << log.text();
    EXPECT_LT(log.index_of(Level::INFO, "Users: 2"), log.index_of(Level::INFO, "Projects: 1"));

    c.client.log.clear();
    c.sync({}, Mask::BRANCHES, "alpha");
    EXPECT_TRUE(log.has(Level::INFO, "Branches: 2"));
    EXPECT_TRUE(log.has(Level::INFO, "  Id: 2 | Name: main | State: ACTIVE")) << log.text();
    c.client.log.clear();
    c.sync({}, Mask::BRANCHES, "x");
    // An unknown project gives two errors, first from the lookup and then from the command that
    // needed it. The lookup line must be found at all before its position can be compared.
    const int64_t lookup = log.index_of(Level::ERROR, "No project with name x");
    const int64_t refusal = log.index_of(Level::ERROR, "Couldn't find project with id or name 'x'");
    EXPECT_TRUE(lookup >= 0 && refusal > lookup) << log.text();

    c.client.log.clear();
    // The project is given by its id here and by its name in the calls around it; both forms find
    // alpha.
    c.sync({}, Mask::TAGS, "1", 12);
    EXPECT_TRUE(log.has(Level::INFO, "Changelist 12 has 3 tags: a, b, c")) << log.text();
    c.client.log.clear();
    c.sync({}, Mask::TAGS, "alpha", 13);
    EXPECT_TRUE(log.has(Level::INFO, "Changlist 13 does not exist or doesn't have any tags")) << log.text();
    c.client.log.clear();
    // Changelist id 0 stands for no particular changelist and lists the project's tags: three on
    // 12 and one on 9.
    c.sync({}, Mask::TAGS, "alpha", 0);
    EXPECT_TRUE(log.has(Level::INFO, "Tags: 4"));
    EXPECT_TRUE(log.has(Level::INFO, "  old [cl:9]")) << log.text();
    c.client.log.clear();
    // Without a project argument the workspace's own project is used. This workspace has none set,
    // and the client does not fall back on alpha although it is the one project it holds.
    c.sync({}, Mask::TAGS, {}, 0);
    EXPECT_TRUE(log.has(Level::ERROR, "Workspace does not have any project set")) << log.text();
}
