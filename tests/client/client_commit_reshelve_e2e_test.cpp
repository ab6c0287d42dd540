// A commit of a changelist that dropped files since its last shelve, tried in this process on ada's real client against
// the real server: the server carries every change a shelve does not replace over into the new revision, so the
// commit's shelve takes the dropped files' changes out of the shelf (or, for a file the branch never committed, which
// no revert takes out, starts a new shelf), and what lands is exactly what the changelist holds.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_Project.h"
#include "ada_client_fixture.h"

namespace {

class Commit_Reshelve_E2e : public Ada_Client {
protected:
    Kez_Workspace_Changelist &default_ws_cl() {
        return *kez_workspace_get_default_changelist(client_->workspace, true);
    }
    Kez_Workspace_File &ws_file(const std::string &path) {
        Kez_Workspace_File *found = kez_workspace_get_with_relative_path(client_->workspace, path);
        EXPECT_TRUE(found) << path;
        return *found;
    }
    // Shelves the default changelist as it stands, with nothing to follow; its shelf link afterwards.
    Kez_Shelf_Id shelve_only() {
        Kez_Workspace_Changelist &ws_cl = default_ws_cl();
        const std::vector<Flat_Array_Locator> files = ws_cl.files;
        kez_client_shelve(*client_, ws_cl, files, {}, {});
        EXPECT_TRUE(settle()) << log_.text();
        return default_ws_cl().shelf_id;
    }
    // Commits the default changelist; the id it was committed under (0 when it did not land).
    uint32_t commit_default() {
        log_.clear();
        kez_client_commit(*client_, default_ws_cl(), true, 0, TIMESTAMP128_INVALID);
        EXPECT_TRUE(settle()) << log_.text();
        constexpr std::string_view committed = "Committed changelist ";
        for (const std::string &line : log_.lines) {
            if (line.starts_with(committed)) return static_cast<uint32_t>(std::stoul(line.substr(committed.size())));
        }
        ADD_FAILURE() << "not committed:\n" << log_.text();
        return 0;
    }
    // The asset ids a committed changelist changed, as the server stores it, ascending.
    std::vector<uint32_t> committed_assets(uint32_t cl_id) {
        Kez_Project project;
        project.data.id = 1;
        kez_project_load(project, server_.folder() + "1/");
        std::optional<Kez_Changelist> cl = kez_project_load_cl(project, cl_id);
        EXPECT_TRUE(cl && cl->state == Kez_Changelist_State::COMMITTED) << cl_id;
        std::vector<uint32_t> ids;
        if (cl)
            for (const Kez_Asset_Change &change : cl->committed_revision.changes) ids.push_back(change.asset_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(Commit_Reshelve_E2e, ACommitAfterAFileLeftTheShelvedChangelistCommitsOnlyWhatItHolds) {
    ASSERT_EQ(change({file_of("run.sh", bytes_of_text("echo one\n")), file_of("notes.txt", bytes_of_text("one\n"))},
                     "base"),
              1u);
    const uint32_t notes = content_->ids["notes.txt"];
    get_with_driver(ada_);
    write_file(ada_.root() + "run.sh", "echo two, three\n");
    write_file(ada_.root() + "notes.txt", "two, three\n");
    start_client(true);
    kez_client_request_reconcile(*client_, Kez_Reconcile_Type::FULL, false, nullptr);
    ASSERT_TRUE(settle()) << log_.text();
    ASSERT_EQ(ws_file("run.sh").transient_data.ws_cl_id, default_ws_cl().id) << log_.text();

    // A committed file reverted after the shelve: the reshelve reverts its change out of the same shelf.
    const Kez_Shelf_Id first = shelve_only();
    ASSERT_NE(first.cl_id, 0u);
    const uint32_t run = ws_file("run.sh").asset_id;
    const Flat_Array_Locator reverted[] = {ws_file("run.sh").id};
    kez_client_revert(*client_, reverted, true);
    ASSERT_TRUE(settle()) << log_.text();
    ASSERT_EQ(read_file(ada_.root() + "run.sh"), "echo one\n");
    write_file(ada_.root() + "added.txt", "added\n");
    kez_client_request_reconcile(*client_, Kez_Reconcile_Type::FULL, false, nullptr);
    ASSERT_TRUE(settle()) << log_.text();
    const uint32_t landed = commit_default();
    EXPECT_EQ(landed, first.cl_id);
    // The workspace's own .kez_ignore and .kez_locks, new to the branch, go with them.
    const std::vector<uint32_t> first_assets = committed_assets(landed);
    EXPECT_EQ(first_assets.size(), 4u);
    for (const uint32_t asset_id : {notes, ws_file("added.txt").asset_id})
        EXPECT_TRUE(std::count(first_assets.begin(), first_assets.end(), asset_id)) << asset_id;
    EXPECT_FALSE(std::count(first_assets.begin(), first_assets.end(), run));
    EXPECT_FALSE(log_.has(Kez_Log_Level::ERROR, "the workspace changed while it was being committed")) << log_.text();

    // A new file deleted after the shelve: no revert takes out an asset the branch never committed, so the commit
    // shelves onto a new changelist.
    write_file(ada_.root() + "notes.txt", "three, four, five\n");
    write_file(ada_.root() + "draft.txt", "draft\n");
    kez_client_request_reconcile(*client_, Kez_Reconcile_Type::FULL, false, nullptr);
    ASSERT_TRUE(settle()) << log_.text();
    const Kez_Shelf_Id second = shelve_only();
    ASSERT_NE(second.cl_id, 0u);
    std::filesystem::remove(ada_.root() + "draft.txt");
    kez_client_request_reconcile(*client_, Kez_Reconcile_Type::FULL, false, nullptr);
    ASSERT_TRUE(settle()) << log_.text();
    const uint32_t landed_again = commit_default();
    EXPECT_NE(landed_again, 0u);
    EXPECT_NE(landed_again, second.cl_id);
    EXPECT_EQ(committed_assets(landed_again), std::vector<uint32_t>{notes});
}

} // namespace
