// What a workspace knows after its commit, end to end: the real `kez-cli server`, workspaces set up on a terminal,
// a shelf made by the client driver's run and committed by a later run (of `kez-cli commit` or of the driver), then
// the workspace's next `kez-cli changes`. The shelf's changelist entry reached the workspace's mirror before the
// commit, so the commit's answer is all that tells the mirror the changelist was committed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Branch.h"
#include "Kez_Lock.h"
#include "ada_client_fixture.h"

namespace {

class Commit_Head_E2e : public Admin_Server {
protected:
    // hero.png, which a pattern of .kez_locks locks, and readme.txt, committed as changelist 1 and brought into ada's
    // workspace; then ada edits the image and shelves it from the driver (its reconcile takes the lock by itself).
    void shelve_edited_image() {
        image_.resize(64 * 1024);
        for (size_t i = 0; i < image_.size(); i++) image_[i] = static_cast<uint8_t>(i * 7 + 3);
        ASSERT_EQ(change({file_of("hero.png", image_), file_of(".kez_locks", bytes_of_text("*.png\n")),
                          file_of("readme.txt", bytes_of_text("hello\n"))},
                         "first"),
                  1u);
        hero_ = content_->ids["hero.png"];
        ASSERT_NE(hero_, 0u);
        get_with_driver(ada_);
        image_[0] ^= 0xFF;
        write_file(ada_.root() + "hero.png", std::string(image_.begin(), image_.end()));
        const Cli_Run shelved = run_driver(ada_, {"shelve"});
        ASSERT_EQ(shelved.status, 0) << shelved.output;
        ASSERT_TRUE(shelved.has("shelve: ended 2:1")) << shelved.output;
        ASSERT_EQ(stored_owner(), 1u);
    }
    // The owner of hero.png's lock as the server stores it; 0 when there is none.
    uint32_t stored_owner() {
        Kez_Branch branch;
        kez_branch_load_locks(branch, server_.folder() + "1/1/");
        const Kez_Lock *lock = kez_branch_get_lock(branch, hero_);
        return lock ? lock->owner : 0;
    }
    // A run of `workspace` after the commit: it starts from the committed changelist `head`, finds nothing changed
    // and asks for no lock.
    void expect_next_run_at(const Workspace &workspace, uint32_t head, const std::string &current) {
        const Cli_Run run = workspace.kez({"changes"});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(run.has("Latest changelist for branch dev is " + std::to_string(head) + "\n")) << run.output;
        EXPECT_TRUE(run.has("Current Changelist: " + current + " (Head: " + std::to_string(head) + ")"))
            << run.output;
        EXPECT_TRUE(run.has("No changes in workspace.")) << run.output;
        EXPECT_FALSE(run.has("locked by")) << run.output;
        EXPECT_EQ(stored_owner(), 0u);
    }

    std::vector<uint8_t> image_;
    uint32_t hero_ = 0;
};

TEST_F(Commit_Head_E2e, AShelfCommittedUnderItsOwnIdBecomesTheHeadOfEveryMirror) {
    ASSERT_NO_FATAL_FAILURE(shelve_edited_image());
    // bob's mirror takes the shelf's entry too before the commit.
    Kez_Command_Request add = protocol_request(Type::USER_ADD);
    add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, "bob@example.com", "bob", 0};
    ASSERT_EQ(call(std::move(add)), Error::NONE);
    Workspace bob;
    bob.set_up(server_.port(), "bob@example.com");
    get_with_driver(bob);

    const Cli_Run committed = ada_.kez({"commit", "-ws_cl", "0", "-message", "image"});
    EXPECT_EQ(committed.status, 0) << committed.output;
    EXPECT_TRUE(committed.has("Committed changelist 2\n")) << committed.output;
    EXPECT_TRUE(committed.has("Latest changelist for branch dev is 2\n")) << committed.output;

    expect_next_run_at(ada_, 2, "2");
    expect_next_run_at(bob, 2, "1");
    get_with_driver(bob);
    expect_next_run_at(bob, 2, "2");
    EXPECT_EQ(read_file(bob.root() + "hero.png"), std::string(image_.begin(), image_.end()));
}

TEST_F(Commit_Head_E2e, AShelfCommittedUnderANewIdIsKeptOnTopOfTheWorkspacesChangelist) {
    ASSERT_NO_FATAL_FAILURE(shelve_edited_image());
    // Another commit lands first: the shelf is committed as changelist 4.
    ASSERT_EQ(change({file_of("readme.txt", bytes_of_text("hello again\n"), Kez_Asset_Change_Type::MOD)}, "second"),
              3u);

    const Cli_Run committed = run_driver(ada_, {"commit", "-message", "image"});
    EXPECT_EQ(committed.status, 0) << committed.output;
    EXPECT_TRUE(committed.has("Committed changelist 4 (previously 2)")) << committed.output;

    // The workspace still has readme.txt of changelist 1: it stays there, holding its own commit on top.
    expect_next_run_at(ada_, 4, "1 + 4");
    get_with_driver(ada_);
    expect_next_run_at(ada_, 4, "4");
    EXPECT_EQ(read_file(ada_.root() + "readme.txt"), "hello again\n");
}

} // namespace
