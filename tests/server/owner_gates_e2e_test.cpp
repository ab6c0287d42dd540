// Who may change a shelved changelist and a tag, tried through the real `kez-cli server` on loopback with crafted
// requests: below MANAGER a changelist takes a new revision, a shelf removal and a commit from its owner only (from any
// of the owner's machines), and only a MANAGER or above removes or moves a tag; a MANAGER acting on another's
// changelist is recorded in the admin log. A refusal leaves the changelist or tag as it was and the connection usable.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "content_e2e_support.h"
#include "protocol_client.h"

namespace {

using Error = Kez_Command_Error;
using Type = Kez_Command_Type;
using Role = Kez_User_Role;
using Action = Kez_Admin_Action_Type;

// The first login makes the project "alpha" (id 1) with its branch "dev" (id 1).
class Owner_Gates_E2E : public Running_Server_Test {
protected:
    void SetUp() override {
        Running_Server_Test::SetUp();
        if (!HasFatalFailure()) admin().current_changelist({1, 1, 0});
    }
    // A user already added, logged in again from another machine.
    std::unique_ptr<Protocol_Client> again(const std::string &email) {
        std::unique_ptr<Protocol_Client> client = server_.connect();
        EXPECT_TRUE(client && client->login(email, {1, 1, 0}) == Error::NONE) << email;
        return client;
    }
    std::vector<Kez_Admin_Action> admin_log() {
        std::vector<Kez_Admin_Action> actions;
        for (Kez_Command_Response &page : admin().call(protocol_request(Type::ADMIN_LOG_SYNC)))
            for (Kez_Admin_Action &action : page.data.admin_log_sync.actions) actions.push_back(std::move(action));
        return actions;
    }
    // A changelist of project 1 as a shelf sync shows it: owner, state, revisions and link.
    Kez_Shelve_Sync_Response changelist(uint32_t cl_id) {
        Kez_Command_Request request = protocol_request(Type::SHELVE_SYNC);
        request.data.shelve_sync.project_id = 1;
        request.data.shelve_sync.cl_id = cl_id;
        request.data.shelve_sync.uid = ++sync_uid_;
        const Kez_Command_Response got = answer(admin(), std::move(request));
        EXPECT_EQ(Error::NONE, got.error) << cl_id;
        return got.data.shelve_sync;
    }
    static Error remove_from_shelf(Content_User &by, uint32_t cl_id, uint32_t asset_id) {
        Kez_Command_Request request = protocol_request(Type::SHELF_REMOVE);
        request.data.shelf_remove = {++by->last_shelve_id, 1, cl_id, 1, {asset_id}};
        return answer(*by.client, std::move(request)).error;
    }
    uint32_t committed(Content_User &by, const std::string &path) {
        const Content_Client::Shelved shelved = by->shelve(1, 1, 0, {file_of(path, bytes_of_text(path))});
        EXPECT_EQ(Error::NONE, shelved.error) << path;
        const Kez_Command_Response done = by->commit(1, 1, shelved.cl_id, shelved.cl_revision);
        EXPECT_EQ(Error::NONE, done.error) << path;
        return done.data.commit.cl_id;
    }

    uint64_t sync_uid_ = 0;
};

TEST_F(Owner_Gates_E2E, BelowManagerOnlyTheOwnerReshelvesTrimsAndCommitsAShelvedChangelist) {
    Content_User bob(user("bob@kez.test"));
    Content_User bob_at_home(again("bob@kez.test"));
    Content_User eve(user("eve@kez.test"));
    Content_User mona(user("mona@kez.test", Role::MANAGER));
    ASSERT_TRUE(bob.client && bob_at_home.client && eve.client && mona.client);
    const uint32_t bob_id = bob.client->user_id();

    struct Row {
        const char *who;
        Content_User *actor;
        Error error;
    };
    const Row rows[] = {
        {"the owner from a second machine", &bob_at_home, Error::NONE},
        {"another NORMAL user", &eve, Error::INSUFICIENT_PERMISSIONS_MANAGER},
        {"a MANAGER", &mona, Error::NONE},
    };
    std::vector<Content_Client::Shelved> shelves;
    for (const Row &row : rows) {
        const size_t i = shelves.size();
        shelves.push_back(bob->shelve(1, 1, 0,
                                      {file_of(tprint("keep%.txt", i), bytes_of_text("bob's work")),
                                       file_of(tprint("drop%.txt", i), bytes_of_text("bob's other work"))}));
        ASSERT_EQ(Error::NONE, shelves.back().error) << row.who;
        ASSERT_EQ(1u, shelves.back().cl_revision) << row.who;
    }
    // The head moves past every one of them: a commit makes a new changelist that keeps the shelf's owner.
    Content_User writer(admin());
    const uint32_t moved = committed(writer, "moved.txt");
    ASSERT_GT(moved, shelves.back().cl_id);

    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &row = rows[i];
        Content_User &actor = *row.actor;
        const uint32_t cl_id = shelves[i].cl_id;
        actor->ids = bob->ids;  // the asset ids a project sync would have shown

        const Content_Client::Shelved reshelved =
            actor->shelve(1, 1, cl_id,
                          {file_of(tprint("keep%.txt", i), bytes_of_text("rewritten")),
                           file_of(tprint("backdoor%.txt", i), bytes_of_text("let me in"))});
        EXPECT_EQ(row.error, reshelved.error) << row.who;
        if (row.error != Error::NONE) {
            EXPECT_EQ(Type::SHELVE_BEGIN, reshelved.failed_at) << row.who;
            EXPECT_EQ(Error::SHELVE_NOT_FOUND, actor->abort_shelve(reshelved.shelve_id)) << row.who;
        }
        EXPECT_EQ(row.error, remove_from_shelf(actor, cl_id, bob->ids.at(tprint("drop%.txt", i)))) << row.who;
        const uint32_t latest = row.error == Error::NONE ? 3 : 1;
        EXPECT_EQ(row.error, actor->commit(1, 1, cl_id, latest).error) << row.who;
        EXPECT_FALSE(actor.client->is_closed()) << row.who;

        const Kez_Shelve_Sync_Response cl = changelist(cl_id);
        EXPECT_EQ(bob_id, cl.owner) << row.who;
        if (row.error == Error::NONE) {
            EXPECT_EQ(Kez_Changelist_State::COMMITTED_LATER, cl.state) << row.who;
            EXPECT_EQ(3u, cl.num_revisions) << row.who;
        } else {
            // Nothing of the attempts stayed: the owner commits his revision as he shelved it.
            EXPECT_EQ(Kez_Changelist_State::SHELVED, cl.state) << row.who;
            EXPECT_EQ(1u, cl.num_revisions) << row.who;
            ASSERT_EQ(Error::NONE, bob->commit(1, 1, cl_id, 1).error) << row.who;
            EXPECT_EQ(Kez_Changelist_State::COMMITTED_LATER, changelist(cl_id).state) << row.who;
        }
        EXPECT_EQ(bob_id, changelist(changelist(cl_id).linked_id).owner) << row.who;
    }

    // Her own changelist is hers to shelve and commit.
    EXPECT_NE(0u, committed(eve, "eve.txt"));

    // Only the manager's three changes to another's changelist are recorded, each naming it.
    std::vector<Kez_Admin_Action> edits;
    for (Kez_Admin_Action &action : admin_log())
        if (action.type == Action::CL_EDITED) edits.push_back(std::move(action));
    ASSERT_EQ(3u, edits.size());
    for (const Kez_Admin_Action &edit : edits) {
        EXPECT_EQ(mona.client->user_id(), edit.user_id);
        EXPECT_EQ((Kez_Project_Cl_Edited{1, shelves[2].cl_id}), edit.data.cl_edited);
    }
}

TEST_F(Owner_Gates_E2E, BelowManagerTagsAreAddedButNeverRemovedOrMoved) {
    Content_User writer(admin());
    const uint32_t first = committed(writer, "one.txt");
    const uint32_t second = committed(writer, "two.txt");
    std::unique_ptr<Protocol_Client> nora = user("nora@kez.test");
    std::unique_ptr<Protocol_Client> mona = user("mona@kez.test", Role::MANAGER);
    ASSERT_TRUE(nora && mona);
    const auto add = [](uint32_t cl_id, const std::string &name, bool allow_move) {
        Kez_Command_Request request = protocol_request(Type::TAG_ADD);
        request.data.tag_add = {1, cl_id, name, allow_move};
        return request;
    };
    const auto remove = [](const std::string &name) {
        Kez_Command_Request request = protocol_request(Type::TAG_REMOVE);
        request.data.tag_remove = {1, name};
        return request;
    };
    ASSERT_EQ(Error::NONE, answer(admin(), add(first, "release-1", false)).error);

    struct Case {
        const char *what;
        Protocol_Client *by;
        Kez_Command_Request request;
        Error error;
        uint32_t lost = 0;  // the changelist that lost the tag
    };
    Case cases[] = {
        {"a NORMAL user moves a tag", nora.get(), add(second, "release-1", true),
         Error::INSUFICIENT_PERMISSIONS_MANAGER},
        {"... by another spelling", nora.get(), add(second, "RELEASE-1", true), Error::INSUFICIENT_PERMISSIONS_MANAGER},
        {"... removes it", nora.get(), remove("release-1"), Error::INSUFICIENT_PERMISSIONS_MANAGER},
        {"... adds it again without moving", nora.get(), add(second, "release-1", false), Error::TAG_EXISTING_NAME},
        {"... names its own changelist", nora.get(), add(first, "release-1", true), Error::NONE},
        {"... adds a new tag", nora.get(), add(second, "nightly", false), Error::NONE},
        {"... removes the tag just added", nora.get(), remove("nightly"), Error::INSUFICIENT_PERMISSIONS_MANAGER},
        {"a MANAGER moves a tag", mona.get(), add(second, "release-1", true), Error::NONE, first},
        {"a MANAGER removes a tag", mona.get(), remove("nightly"), Error::NONE, second},
    };
    for (Case &c : cases) {
        const bool adds = c.request.type == Type::TAG_ADD;
        const Kez_Command_Response answered = answer(*c.by, std::move(c.request));
        EXPECT_EQ(c.error, answered.error) << c.what;
        const uint32_t lost =
            adds ? answered.data.tag_add.cl_id_lost_tag : answered.data.tag_remove.cl_id_lost_tag;
        EXPECT_EQ(c.lost, lost) << c.what;
        EXPECT_FALSE(c.by->is_closed()) << c.what;
    }

    // Nora's admin-log record is her one new tag.
    std::vector<Kez_Admin_Action> by_nora;
    for (Kez_Admin_Action &action : admin_log())
        if (action.user_id == nora->user_id()) by_nora.push_back(std::move(action));
    ASSERT_EQ(1u, by_nora.size());
    EXPECT_EQ(Action::TAG_ADD, by_nora[0].type);
    EXPECT_EQ("nightly", by_nora[0].data.tag_add.tag_name);
}

} // namespace
