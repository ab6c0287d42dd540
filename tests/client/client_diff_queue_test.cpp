// The command line's diff request resolved in-process: which two sides its "-rev"/"-cl" arguments name on a file with
// three revisions, every refusal, and the path forms. Also the DIFF creators.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Kez_Tag.h"
#include "client_queue_fixture.h"

namespace {

using Arg = Kez_Diff_Cli_Arg;
using Arg_Type = Kez_Diff_Cli_Arg_Type;
using Level = Kez_Log_Level;

// Takes the value as the text typed on the command line, so the tables below can also pass signed
// steps and strings that are no number.
Arg rev(std::string value) { return {Arg_Type::REVISION, std::move(value)}; }
Arg cl(std::string value) { return {Arg_Type::CHANGELIST, std::move(value)}; }

// notes.txt has revisions 1, 2 and 3 made by changelists 2, 4 and 6 (each committed as its revision 1); changelists 1
// to 7 exist on the branch, "v1" tags changelist 4, and the workspace stands on changelist 7.
class Client_Diff_Queue : public Client_Queue_Fixture {
protected:
    // Both heads and the workspace stand on changelist 7, so with no arguments the base is the
    // newest revision, 6:1. The asset is stored as "Docs/Notes.txt" while most tests ask for
    // "docs/notes.txt", so the lookup has to ignore case.
    Client_Diff_Queue() {
        add_cl_entries(7, [](uint32_t) { return true; });
        project().cl_db.head_cl_id = 7;
        branch().info.head_cl_id = 7;
        kez_project_add_tag(project(), 4, "v1");
        client_->workspace.current_cl_id = 7;
        notes_ = add_asset("Docs/Notes.txt", {2, 4, 6});
        test_add_asset(*client_, "Docs/Draft.txt", true);  // never committed: no asset record on the branch
    }

    // {0, 0} means the workspace file on the right, and a side for which no revision was found on
    // the left.
    struct Sides {
        Kez_Shelf_Id left, right;
    };
    // Runs the DIFF_CLI step; the DIFF it queued, or none.
    std::optional<Sides> diff_cli(std::string_view path, std::vector<Arg> args) {
        // Log and queue are emptied on each call, because the tests call this in loops and a
        // message or DIFF left by one case would satisfy the next.
        client_.log.clear();
        client_->request_queue = {};
        kez_client_queue_diff_cli(*client_, path, args);
        kez_client_process_queued_requests(*client_);
        // Holds for refusals too: the queue must not be empty after the step, so a nullopt below
        // means that none of the queued requests is a DIFF.
        EXPECT_EQ(client_->request_queue.requests.size() > 0, true);
        for (const Kez_Queued_Request &request : client_->request_queue.requests) {
            if (request.type != Kez_Queued_Request_Type::DIFF) continue;
            EXPECT_EQ(request.data.diff.asset_id, notes_);
            EXPECT_EQ(request.data.diff.diff_type, Kez_Diff_Type::FROM_CLI);
            // The DIFF is not yet tied to any fetch request when the step queues it.
            EXPECT_EQ(request.data.diff.get_assets_request_id, 0u);
            return Sides{request.data.diff.left_shelf_id, request.data.diff.right_shelf_id};
        }
        return std::nullopt;
    }

    uint32_t notes_ = 0;
};

// An unsigned "-rev" is an absolute number and a signed one is a step, counted from the side
// before it or, for the first side, from the base. With base 3, "-1" gives revision 2, which is
// 4:1; "3" then "-2" gives revision 1, which is 2:1. A "-cl" picks the newest revision at or
// before that changelist, so 5 gives 4:1.
TEST_F(Client_Diff_Queue, ArgumentsNameTheTwoSides) {
    const Kez_Shelf_Id workspace_file{0, 0};
    struct Case {
        std::vector<Arg> args;
        Kez_Shelf_Id left, right;
    } cases[] = {
        {{}, {6, 1}, workspace_file},                      // the base revision against the local file
        {{rev("-1")}, {4, 1}, workspace_file},             // the one before the base
        {{rev("1")}, {2, 1}, workspace_file},
        {{rev("2"), rev("3")}, {4, 1}, {6, 1}},
        {{rev("3"), rev("-2")}, {6, 1}, {2, 1}},           // a step back from the side before it
        {{cl("2"), rev("+1")}, {2, 1}, {4, 1}},
        {{cl("5")}, {4, 1}, workspace_file},               // the revision in force at changelist 5
        {{cl("v1"), cl("7")}, {4, 1}, {6, 1}},             // a tag
        {{cl("V1")}, {4, 1}, workspace_file},
        {{cl("1")}, {0, 0}, workspace_file},               // before the file existed: left empty, refused later
        {{cl("nothing")}, {0, 0}, workspace_file},
    };
    for (const Case &c : cases) {
        std::string trace;
        // Rebuilds the command line as the trace, since the cases have no names of their own.
        for (const Arg &arg : c.args) trace += (arg.type == Arg_Type::REVISION ? " -rev " : " -cl ") + arg.value;
        SCOPED_TRACE(trace);
        const std::optional<Sides> sides = diff_cli("docs/notes.txt", c.args);
        // Must stop the test here, as the lines below read the optional.
        ASSERT_TRUE(sides) << client_.log.text();
        EXPECT_TRUE(sides->left == c.left) << sides->left.cl_id << ":" << sides->left.cl_revision;
        EXPECT_TRUE(sides->right == c.right) << sides->right.cl_id << ":" << sides->right.cl_revision;
    }
}

// Steps are resolved first and range-checked afterwards, so the messages show the result: "+1"
// from base 3 reports 4, "-5" reports -2. The twenty-digit value doesn't fit in 64 bits and is
// refused as text, while "+9223372036854775807" does parse and the sum with 3 is expected to stay
// at that maximum instead of wrapping to a negative number.
TEST_F(Client_Diff_Queue, UnresolvableArgumentsQueueNoDiff) {
    struct Case {
        std::vector<Arg> args;
        Level level;
        std::string message;
    } cases[] = {
        {{rev("+1")}, Level::ERROR,
         "Cannot diff docs/notes.txt on Game:main, 4 revision does not exist (last one is 3)"},
        {{rev("0")}, Level::ERROR, "Cannot diff docs/notes.txt on Game:main, 0 is not a valid revision"},
        {{rev("-5")}, Level::ERROR, "Cannot diff docs/notes.txt on Game:main, -2 is not a valid revision"},
        {{rev("4")}, Level::ERROR,
         "Cannot diff docs/notes.txt on Game:main, 4 revision does not exist (last one is 3)"},
        {{rev("x1")}, Level::ERROR, "Cannot diff docs/notes.txt on Game:main, x1 is not a valid delta for revision"},
        {{rev("+")}, Level::ERROR, "Cannot diff docs/notes.txt on Game:main, + is not a valid delta for revision"},
        {{rev("1"), rev("2x")}, Level::ERROR,
         "Cannot diff docs/notes.txt on Game:main, 2x is not a valid delta for revision"},
        {{rev("99999999999999999999")}, Level::ERROR,
         "Cannot diff docs/notes.txt on Game:main, 99999999999999999999 is not a valid delta for revision"},
        {{rev("+9223372036854775807")}, Level::ERROR,
         "Cannot diff docs/notes.txt on Game:main, 9223372036854775807 revision does not exist (last one is 3)"},
        {{cl("1"), rev("+1")}, Level::INFO,
         "Cannot diff docs/notes.txt, it is trying to use delta revision but there is no revision for changelist "
         "0 on Game:main"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_FALSE(diff_cli("docs/notes.txt", c.args));
        // The level is part of the check: a step from a side without a revision is only INFO, the
        // malformed or out-of-range numbers are ERROR.
        EXPECT_TRUE(client_.log.has(c.level, c.message)) << client_.log.text();
    }
}

// Three ways to have no asset on the branch: a file known only to the workspace, one known
// nowhere, and an absolute path outside the workspace root. The message repeats the path as it was
// passed in.
TEST_F(Client_Diff_Queue, PathsOutsideTheBranchAreNotCommitted) {
    for (const std::string &path : {std::string("docs/draft.txt"), std::string("missing.txt"),
                                    std::string("/elsewhere/docs/notes.txt")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(diff_cli(path, {}));
        EXPECT_TRUE(client_.log.has(Level::INFO, "File " + path + " has not yet been committed to Game:main"))
            << client_.log.text();
    }
}

TEST_F(Client_Diff_Queue, AnAbsolutePathInAnyCaseIsMadeRelative) {
    // Uppercases the root's ASCII letters and mixes the case of the rest, so that both the root
    // prefix and the relative part must match without regard to case. The root already ends in a
    // separator.
    std::string root = client_->workspace.path;
    for (char &c : root)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const std::optional<Sides> sides = diff_cli(root + "DOCS/notes.TXT", {rev("2")});
    ASSERT_TRUE(sides) << client_.log.text();
    EXPECT_TRUE(sides->left == (Kez_Shelf_Id{4, 1}));
}

TEST_F(Client_Diff_Queue, WithoutABaseRevisionThereIsNothingToCompare) {
    // The first revision came with changelist 2, so none is in force at 1. Without arguments that
    // is refused right here, unlike an explicit "-cl 1", which queues a DIFF with an empty left
    // side.
    client_->workspace.current_cl_id = 1;  // before the file was added
    EXPECT_FALSE(diff_cli("docs/notes.txt", {}));
    EXPECT_TRUE(client_.log.has(Level::INFO, "File docs/notes.txt does not have any revision before changelist "
                                             "1 on Game:main"))
        << client_.log.text();
}

TEST_F(Client_Diff_Queue, TheBaseIsTheWorkspacesOwnCommitWhenItHasOne) {
    client_->workspace.current_cl_id = 2;
    // Changelist 2 alone would give 2:1. The workspace's own commit 4 lies beyond it and moves the
    // base to 4:1, while 6, which the workspace never took in, stays out.
    client_->workspace.committed_cl_ids = {4};
    const std::optional<Sides> sides = diff_cli("docs/notes.txt", {});
    ASSERT_TRUE(sides);
    EXPECT_TRUE(sides->left == (Kez_Shelf_Id{4, 1}));
}

TEST_F(Client_Diff_Queue, DiffCreators) {
    // Asset 0 is turned down at once: the creator returns 0 and leaves the queue empty.
    EXPECT_EQ(kez_client_queue_diff(*client_, 0, {6, 1}, Kez_Diff_Type::FROM_EXTERNAL_APP), 0u);
    EXPECT_TRUE(client_->request_queue.requests.empty());
    const uint64_t id = kez_client_queue_diff(*client_, notes_, {6, 1}, Kez_Diff_Type::FROM_QUICK_DIFF);
    const Kez_Queued_Request *request = kez_client_request_queue_get(*client_, id, false);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->project_id, 0u);
    EXPECT_TRUE(request->data.diff.left_shelf_id == (Kez_Shelf_Id{6, 1}));
    // This overload takes only one revision, and the other side becomes the workspace file.
    EXPECT_TRUE(request->data.diff.right_shelf_id == (Kez_Shelf_Id{0, 0}));
    EXPECT_EQ(request->data.diff.diff_type, Kez_Diff_Type::FROM_QUICK_DIFF);
}

} // namespace
