// The graphical client's diffs and shelf removals, tried in this process on ada's real client against the real
// server: the external diff tool (a script set in the preferences that records its arguments) gets the revision's
// copy and the workspace file as separate arguments, the quick diff leaves both copies in the private temp folder, and
// a shelf removal makes the server's next revision without the removed assets.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Asset.h"
#include "ada_client_fixture.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

class Client_Diff_E2e : public Ada_Client {
protected:
    // A diff tool that writes each argument it gets on a line of its own.
    void install_diff_tool() {
        tool_ = tools_.path() + "fake diff tool.sh";
        tool_output_ = tools_.path() + "arguments.txt";
        write_file(tool_, "#!/bin/sh\nfor arg in \"$@\"; do printf '%s\\n' \"$arg\"; done > \"" + tool_output_ +
                              ".part\"\nmv \"" + tool_output_ + ".part\" \"" + tool_output_ + "\"\n");
        ASSERT_EQ(chmod(tool_.c_str(), 0700), 0);
        app->preferences.merge_app_path = tool_;
        app->preferences.diff_app_args.clear();  // "$remote $local"
    }
    // The arguments the tool got the last time it ran.
    std::vector<std::string> tool_arguments() {
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(tool_output_); }, 30));
        const std::vector<std::string> lines = lines_of(read_file(tool_output_));
        std::filesystem::remove(tool_output_);
        return lines;
    }
    Kez_Shelf_Id revision(uint32_t asset_id, size_t number) {
        const Kez_Asset *asset = kez_asset_db_get(kez_client_get_branch(*client_).first->asset_db, asset_id);
        EXPECT_TRUE(asset && asset->revisions.size() >= number);
        if (!asset || asset->revisions.size() < number) return {};
        return {asset->revisions[number - 1].cl_id, asset->revisions[number - 1].cl_revision};
    }

    Temp_Dir tools_;
    std::string tool_, tool_output_;
};

TEST_F(Client_Diff_E2e, TheExternalToolGetsTheRevisionCopyAndTheWorkspaceFile) {
    ASSERT_EQ(change({file_of("my notes.txt", bytes_of_text("one\n")), file_of("gone.txt", bytes_of_text("bye\n"))},
                     "first"),
              1u);
    ASSERT_EQ(change({file_of("my notes.txt", bytes_of_text("one\ntwo\n"), Kez_Asset_Change_Type::MOD)}, "second"),
              2u);
    get_with_driver(ada_);
    const std::string root = ada_.root();
    write_file(root + "my notes.txt", "one\ntwo\nthree\n");
    std::filesystem::remove(root + "gone.txt");
    install_diff_tool();
    start_client(true);
    const uint32_t notes = content_->ids["my notes.txt"], gone = content_->ids["gone.txt"];

    // A revision against the local file: $remote is the copy, $local the file, each one argument despite blanks.
    const Kez_Shelf_Id first = revision(notes, 1);
    ASSERT_NE(kez_client_queue_diff(*client_, notes, first, Kez_Diff_Type::FROM_EXTERNAL_APP), 0u);
    ASSERT_TRUE(settle()) << log_.text();
    std::vector<std::string> args = tool_arguments();
    ASSERT_EQ(args.size(), 2u) << log_.text();
    EXPECT_EQ(args[1], root + "my notes.txt");
    EXPECT_EQ(std::filesystem::path(args[0]).parent_path().string() + "/", client_->workspace.temp_path);
    EXPECT_EQ(read_file(args[0]), "one\n");

    // A file deleted locally is shown against the temp folder's empty file.
    ASSERT_NE(kez_client_queue_diff(*client_, gone, revision(gone, 1), Kez_Diff_Type::FROM_EXTERNAL_APP), 0u);
    ASSERT_TRUE(settle()) << log_.text();
    args = tool_arguments();
    ASSERT_EQ(args.size(), 2u) << log_.text();
    EXPECT_EQ(args[1], client_->workspace.temp_path + "empty");
    EXPECT_EQ(read_file(args[0]), "bye\n");

    // Two revisions for the graphical client's quick view: both copies stay in the private temp folder, no tool runs.
    ASSERT_NE(kez_client_queue_diff(*client_, notes, first, revision(notes, 2), Kez_Diff_Type::FROM_QUICK_DIFF), 0u);
    ASSERT_TRUE(settle()) << log_.text();
    std::vector<std::string> copies;
    for (const auto &entry : std::filesystem::directory_iterator(client_->workspace.temp_path))
        if (entry.path().filename().string().starts_with("my notes_[remote]"))
            copies.push_back(read_file(entry.path()));
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"one\n", "one\ntwo\n"}));
    EXPECT_FALSE(std::filesystem::exists(tool_output_));
    EXPECT_EQ(std::filesystem::status(client_->workspace.temp_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // A side that names no revision is refused with its reason, after the fetch.
    ASSERT_NE(kez_client_queue_diff(*client_, notes, {0, 0}, Kez_Diff_Type::FROM_EXTERNAL_APP), 0u);
    ASSERT_TRUE(settle()) << log_.text();
    bool refused = false;
    for (const std::string &line : log_.lines)
        refused = refused || (line.starts_with("Failed to launch diff for ") &&
                              line.ends_with(" and workspace file, couldn't load cl entry 0"));
    EXPECT_TRUE(refused) << log_.text();
}

TEST_F(Client_Diff_E2e, ShelfRemovalMakesTheNextRevisionWithoutTheAssets) {
    const uint32_t committed = change({file_of("d.txt", bytes_of_text("d\n"))}, "committed");
    const uint32_t d = content_->ids["d.txt"];
    const uint32_t shelved = change({file_of("a.txt", bytes_of_text("a\n")), file_of("b.txt", bytes_of_text("b\n")),
                                     file_of("c.txt", bytes_of_text("c\n"))},
                                    "shelved", false);
    ASSERT_NE(shelved, 0u);
    const uint32_t a = content_->ids["a.txt"], b = content_->ids["b.txt"], c = content_->ids["c.txt"];
    start_client();

    // A committed changelist is refused before anything is sent.
    log_.clear();
    const uint64_t sent_before = client_->last_request_id;
    ASSERT_NE(kez_client_queue_shelf_remove(*client_, "", committed, std::span<const uint32_t>(&d, 1)), 0u);
    ASSERT_TRUE(settle()) << log_.text();
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR,
                         tprint("Failed to remove changes from shelf % since it is already committed", committed)))
        << log_.text();
    EXPECT_EQ(client_->last_request_id, sent_before);

    log_.clear();
    const uint32_t removed[] = {a, c};
    ASSERT_NE(kez_client_queue_shelf_remove(*client_, "alpha", shelved, removed), 0u);
    ASSERT_TRUE(settle()) << log_.text();
    for (size_t i = 0; i < log_.lines.size(); i++) EXPECT_NE(log_.levels[i], Kez_Log_Level::ERROR) << log_.lines[i];

    Kez_Command_Request sync = protocol_request(Type::SHELVE_SYNC);
    sync.data.shelve_sync.project_id = 1;
    sync.data.shelve_sync.cl_id = shelved;
    std::vector<Kez_Changelist_Revision> revisions;
    for (const Kez_Command_Response &page : ada_client_->call(std::move(sync))) {
        ASSERT_EQ(page.error, Error::NONE);
        revisions.insert(revisions.end(), page.data.shelve_sync.cl_revisions.begin(),
                         page.data.shelve_sync.cl_revisions.end());
    }
    ASSERT_EQ(revisions.size(), 2u);
    std::vector<uint32_t> kept;
    for (const Kez_Asset_Change &change : revisions[1].changes) kept.push_back(change.asset_id);
    EXPECT_EQ(kept, std::vector<uint32_t>{b});
    // The client's shelf sync brought the new revision in.
    Kez_Project *project = kez_client_get_project(*client_);
    ASSERT_TRUE(project);
    const Kez_Changelist *cl = kez_project_get_cl(*project, shelved);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->num_revisions, 2u);
}

} // namespace
