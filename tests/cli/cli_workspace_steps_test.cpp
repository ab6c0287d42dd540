// The queued operations of the everyday workspace commands, run by the queue on a client whose copies hold a synced
// workspace (client_metadata_fixture.h: alpha:dev with commits 1 to 3, the workspace at 3) and whose connection is
// pumped by hand: what each step resolves, refuses and hands over, and what the changes listing prints.
#include "Kez_Tag.h"
#include "client_metadata_fixture.h"

namespace {

class Workspace_Steps : public Metadata_Client {
protected:
    // Runs the queue until it is empty (each step once, then its removal); answers nothing.
    void run_queue() {
        for (int i = 0; i < 100 && !client().request_queue.requests.empty(); i++) {
            kez_client_process_queued_requests(client());
        }
        EXPECT_TRUE(client().request_queue.requests.empty());
    }
    // A workspace changelist holding the files at `paths`.
    Kez_Workspace_Changelist &add_ws_cl(const std::string &comment, const std::vector<std::string> &paths) {
        Kez_Workspace &workspace = client().workspace;
        const int32_t id = kez_workspace_create_changelist(workspace, false)->id;
        for (const std::string &path : paths) {
            Kez_Workspace_File *ws_file = kez_workspace_get_with_relative_path(workspace, path);
            if (!ws_file) ws_file = get(workspace, test_add_ws_file(workspace, path, 0));
            kez_workspace_add_file_to_changelist(workspace, *ws_file, id);
        }
        Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(workspace, id);
        ws_cl->comment = comment;
        return *ws_cl;
    }
    // Everything logged at INFO, one message after the other.
    std::string info_text() {
        std::string text;
        for (size_t i = 0; i < hand_.log.lines.size(); i++)
            if (hand_.log.levels[i] == Kez_Log_Level::INFO) text += hand_.log.lines[i] + "\n";
        return text;
    }
    // The changelist a get started for, then the get abandoned; -1 when no get started.
    int64_t started_get() {
        if (client().state != Kez_Client_State::GETTING) return -1;
        const uint32_t cl_id = client().connection.get_in_progress.shelf_id.cl_id;
        kez_client_get_cancel(client());
        while (!hand_.written().empty()) hand_.answer_oldest();
        return cl_id;
    }
};

// ---- get ------------------------------------------------------------------------------------------------------------

TEST_F(Workspace_Steps, GetResolvesKeywordsIdsReferencesAndTags) {
    kez_project_add_tag(alpha(), 2, "Release-1");
    struct Case {
        std::string text;
        int64_t cl_id;      // the changelist got; -1: none
        std::string error;  // the refusal logged when none
    };
    const Case cases[] = {
        {"LATEST", 3, ""},
        {"Head", 3, ""},
        {"0", 3, ""},
        {"2", 2, ""},
        // "_" is ignored in a number: changelist 10, which the client does not know.
        {"1_0", -1, "Cannot get cl 10 since we don't have information about it (latest known cl 3)"},
        {"2:1", 2, ""},   // only the changelist part counts
        {"*1", 1, ""},
        {"Current", 3, ""},
        {"release-1", 2, ""},
        {"RELEASE-1", 2, ""},
        {"stable", -1, "No stable changelist in alpha:dev"},
        {"nosuchtag", -1, "Cannot get changelist since there is no changelist with tag 'nosuchtag'"},
        {"*x", -1, "Cannot get changelist since '*x' is not a valid changelist id nor tag name"},
        {"9", -1, "Cannot get cl 9 since we don't have information about it (latest known cl 3)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        hand_.log.clear();
        kez_client_queue_get(client(), 1, 1, c.text);
        run_queue();
        const int64_t got = started_get();
        EXPECT_EQ(got, c.cl_id) << hand_.log.text();
        if (!c.error.empty()) {
            EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, c.error)) << hand_.log.text();
        }
    }

    // The stable head once the branch has one; the id form of the creator.
    dev().info.stable_head_cl_id = 1;
    kez_client_queue_get(client(), 1, 1, "STABLE");
    run_queue();
    EXPECT_EQ(started_get(), 1);
    kez_client_queue_get(client(), 1, 1, uint32_t{2});
    EXPECT_EQ(client().request_queue.requests.back().data.get.cl_id_or_tag, "2");
    run_queue();
    EXPECT_EQ(started_get(), 2);

    // "current" needs a current changelist.
    client().workspace.current_cl_id = 0;
    hand_.log.clear();
    kez_client_queue_get(client(), 1, 1, "current");
    run_queue();
    EXPECT_EQ(started_get(), -1);
    EXPECT_TRUE(hand_.log.has(
        Kez_Log_Level::ERROR, "Cannot get changelist since the workspace is not currently in valid changelist id"));
}

TEST_F(Workspace_Steps, GetNeedsTheBranchItWasQueuedFor) {
    // Queued for another branch: the queue drops it unstepped.
    kez_client_queue_get(client(), 1, 2, "latest");
    run_queue();
    EXPECT_EQ(started_get(), -1);
    EXPECT_TRUE(
        hand_.log.has(Kez_Log_Level::ERROR, "Queued request GET_CHANGELIST requires being on branch 2, aborting."))
        << hand_.log.text();

    // Queued for any while the workspace has no branch: nothing to get.
    client().workspace.branch_id = 0;
    kez_client_queue_get(client(), 0, 0, "latest");
    run_queue();
    EXPECT_EQ(started_get(), -1);
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, "Cannot get changelist since the workspace has no branch set"))
        << hand_.log.text();
}

// ---- revert ---------------------------------------------------------------------------------------------------------

TEST_F(Workspace_Steps, RevertWarnsForAnUnknownChangelistAndRevertsOneOrAll) {
    add_ws_cl("one", {});
    struct Case {
        int64_t ws_cl_id;
        std::string line;
        Kez_Log_Level level;
    };
    const Case cases[] = {
        {3, "Workspace changelist with id 3 doesn't exist, ignoring revert", Kez_Log_Level::WARN},
        {0, "Workspace changelist with id 0 doesn't exist, ignoring revert", Kez_Log_Level::WARN},
        {1, "Reverting local changes: Nothing to revert.", Kez_Log_Level::INFO},
        {-1, "Reverting local changes: Nothing to revert.", Kez_Log_Level::INFO},
        {-2, "Reverting local changes: Nothing to revert.", Kez_Log_Level::INFO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ws_cl_id);
        hand_.log.clear();
        kez_client_queue_revert(client(), c.ws_cl_id, false);
        run_queue();
        EXPECT_TRUE(hand_.log.has(c.level, c.line)) << hand_.log.text();
    }

    // A changelist with a changed file goes to the revert, which asks for the file again.
    Kez_Workspace_File *readme = kez_workspace_get_with_relative_path(client().workspace, "Docs/Readme.txt");
    readme->transient_data.status = Kez_Workspace_File_Status::MOD;
    add_ws_cl("two", {"Docs/Readme.txt"});
    hand_.log.clear();
    kez_client_queue_revert(client(), 2, true);
    run_queue();
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::INFO, "Reverting local changes...")) << hand_.log.text();
}

// ---- commit ---------------------------------------------------------------------------------------------------------

TEST_F(Workspace_Steps, CommitOfAMissingChangelistListsThemInstead) {
    std::vector<std::string> many;
    for (int i = 0; i < 12; i++) many.push_back("Art/File" + std::to_string(i) + ".png");
    add_ws_cl("many files", many);
    add_ws_cl("second", {"Docs/Readme.txt"});
    kez_client_queue_commit(client(), 9, "message", true, 0, TIMESTAMP128_INVALID);
    run_queue();
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, "No workspace changelist with id 9")) << hand_.log.text();
    const std::string info = info_text();
    const size_t here = info.find("Here are your workspace changelists:\n");
    ASSERT_NE(here, std::string::npos) << info;
    // The listing follows, each changelist with at most ten files.
    const size_t all = info.find("All Changes:\n1: many files\n", here);
    ASSERT_NE(all, std::string::npos) << info;
    EXPECT_NE(info.find("   +2\n2: second\n", all), std::string::npos) << info;
    EXPECT_EQ(info.find("File10.png"), std::string::npos) << info;
    EXPECT_EQ(client().state, Kez_Client_State::IDLE);
    EXPECT_EQ(kez_workspace_get_changelist(client().workspace, 1)->comment, "many files");
}

TEST_F(Workspace_Steps, CommitOfTheDefaultWhoseStoredIdIsGoneRepairsItAndCommitsNothing) {
    add_ws_cl("one", {"Docs/Readme.txt"});
    add_ws_cl("two", {"Art/Map.png"});
    client().workspace.default_ws_cl_id = 7;
    kez_client_queue_commit(client(), 0, "", true, 0, TIMESTAMP128_INVALID);
    run_queue();
    EXPECT_TRUE(hand_.log.has(Kez_Log_Level::ERROR, "No workspace changelist with id 0")) << hand_.log.text();
    EXPECT_NE(info_text().find("Here are your workspace changelists:\n"), std::string::npos);
    EXPECT_NE(info_text().find("All Changes:\n1: one\n"), std::string::npos) << info_text();
    EXPECT_EQ(client().workspace.default_ws_cl_id, 2);
    EXPECT_NE(read_file(root_ + ".kez/workspace.cfg").find("default_ws_cl_id = 2"), std::string::npos)
        << read_file(root_ + ".kez/workspace.cfg");
    EXPECT_EQ(client().state, Kez_Client_State::IDLE);
    EXPECT_TRUE(hand_.written().empty());
}

TEST_F(Workspace_Steps, CommitMessageReplacesTheChangelistsCommentBeforeTheCommit) {
    Kez_Workspace_File *readme = kez_workspace_get_with_relative_path(client().workspace, "Docs/Readme.txt");
    readme->transient_data.status = Kez_Workspace_File_Status::MOD;
    add_ws_cl("old comment", {"Docs/Readme.txt"});
    client().workspace.default_ws_cl_id = 1;

    // Whatever the commit then decides, the message is the changelist's and stays so.
    kez_client_queue_commit(client(), 0, "new message", true, 0, TIMESTAMP128_INVALID);
    run_queue();
    EXPECT_EQ(kez_workspace_get_changelist(client().workspace, 1)->comment, "new message");
    EXPECT_FALSE(hand_.log.has(Kez_Log_Level::ERROR, "No workspace changelist with id 0")) << hand_.log.text();
    EXPECT_NE(read_file(client().workspace.branch_path + "ws_changelists.db").find("new message"), std::string::npos);

    // An empty message keeps it.
    client().state = Kez_Client_State::IDLE;
    kez_client_queue_commit(client(), 1, "", true, 0, TIMESTAMP128_INVALID);
    run_queue();
    EXPECT_EQ(kez_workspace_get_changelist(client().workspace, 1)->comment, "new message");
}

// ---- changes --------------------------------------------------------------------------------------------------------

TEST_F(Workspace_Steps, ChangesTellsWhereTheWorkspaceStandsAndListsItsChangelists) {
    client().workspace.committed_cl_ids = {5, 7};
    kez_client_queue_changes(client(), -1, -1);
    run_queue();
    EXPECT_EQ(info_text(), "Workspace: ann@alpha:dev\nCurrent Changelist: 3 + 5 + 7 (Head: 3)\nNo changes in "
                           "workspace.\n");
    client().workspace.committed_cl_ids.clear();

    add_ws_cl("first", {"Art/Hero.png", "Art/Map.png"});
    add_ws_cl("second", {"Docs/Readme.txt"});
    struct Case {
        int64_t ws_cl_id;
        int64_t file_limit;
        std::vector<std::string> shown;   // in this order
        std::vector<std::string> hidden;
    };
    const Case cases[] = {
        {-1,
         -1,
         {"All Changes:\n", "1: first\n", "Art/Hero.png\n", "Art/Map.png\n", "2: second\n", "Readme.txt\n"},
         {}},
        {-1, 1, {"All Changes:\n", "1: first\n", "Art/Hero.png\n", "   +1\n", "2: second\n", "Readme.txt\n"},
         {"Map.png"}},
        {2, -1, {"Current Changelist: 3 (Head: 3)\n2: second\n", "Readme.txt\n"}, {"first", "All Changes"}},
        {7, -1, {"There's no changes with id 7. Here's all the changes:\n1: first\n", "2: second\n"}, {"All Changes"}},
        {0, -1, {"There's no changes with id 0. Here's all the changes:\n"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(tprint("% %", c.ws_cl_id, c.file_limit));
        hand_.log.clear();
        kez_client_queue_changes(client(), c.ws_cl_id, c.file_limit);
        run_queue();
        const std::string info = info_text();
        EXPECT_EQ(info.rfind("Workspace: ann@alpha:dev\nCurrent Changelist: 3 (Head: 3)\n", 0), 0u) << info;
        size_t at = 0;
        for (const std::string &text : c.shown) {
            at = info.find(text, at);
            ASSERT_NE(at, std::string::npos) << text << "\n---\n" << info;
        }
        for (const std::string &text : c.hidden) EXPECT_EQ(info.find(text), std::string::npos) << text << info;
    }

    // A user the client does not know is unknown; a workspace without a branch says only that.
    client().email = "nobody@kez.test";
    hand_.log.clear();
    kez_client_queue_changes(client(), -1, -1);
    run_queue();
    EXPECT_EQ(info_text().rfind("Workspace: <unknown>@alpha:dev\n", 0), 0u) << info_text();
    client().workspace.branch_id = 0;
    hand_.log.clear();
    kez_client_queue_changes(client(), -1, -1);
    run_queue();
    EXPECT_EQ(info_text(), "Workspace has no branch set.\n");
}

} // namespace
