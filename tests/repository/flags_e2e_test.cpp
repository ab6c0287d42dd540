// Names and marks on changelists end to end: the flags tool builds a server data root and a workspace the way a new
// user meets them (commits, a tag, references, a printed changelist, two stability flags set through the server's
// handler, the reload a restarted server makes, `.kez_config` and the masks); the real kez-cli then reads the stored
// changelist database back.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

const std::string FLAGS_TOOL = std::string(KEZ_TOOLS_DIR) + "/flags_tool";

TEST(Flags_End_To_End, AChangelistIsNamedFlaggedMadeStableAndMarked) {
    Temp_Dir server, workspace, home;
    Run_Result run = run_program(FLAGS_TOOL, {server.path(), workspace.path()});
    ASSERT_EQ(run.exit_status, 0) << run.output << run.errors;
    const std::string expected =
        "committed 12 changelists on Game:main; tagged changelist 10 Release-1\n"
        "resolve head -> 12\n"
        "resolve *5 -> 5\n"
        "resolve release-1 -> 10\n"
        "resolve current -> 11\n"
        "resolve nothing -> 0\n"
        "reference 12:3 -> [cl:12#3]\n"
        "Changelist: 12\n"
        "Revision: 1/1\n"
        "State: Committed\n"
        "Project: Game\n"
        "Branch: main\n"
        "User: bob <bob@example.com>\n"
        "Time: 2024-03-05T14:07:09.123Z\n"
        "Comment: 4:test\n"
        "Changes: 1\n"
        "* Docs/Readme.md\n"
        "----\n"
        "set build flag 1 on [cl:12]: NONE, changelist 12 is unknown (edited 2024-03-05T14:08:09.123Z), "
        "stable head of main is 0\n"
        "  notification for connection 2: type: COMMITTED_CL_CHANGED; content: { project_id: 1; cl_id: 12; "
        "edit_time: {843178916111036416, 93449}; user_id: 2; stable_state: UNKNOWN; }\n"
        "  hook event BUILD_FLAG: [cl:12], user 2, flag 1 is ok\n"
        "set build flag 2 on [cl:12]: NONE, changelist 12 is stable (edited 2024-03-05T14:09:09.123Z), stable "
        "head of main is 12\n"
        "  notification for connection 2: type: COMMITTED_CL_CHANGED; content: { project_id: 1; cl_id: 12; "
        "edit_time: {903178916111036416, 93449}; user_id: 2; stable_state: STABLE; }\n"
        "  hook event BUILD_FLAG: [cl:12], user 2, flag 2 is ok\n"
        "  hook event STABLE: [cl:12], user 2, set manually false\n"
        "stored: changelist 12 is stable, edited by 2, 2 build flags; stable head of main is 12; tag "
        "Release-1 is on 10\n"
        "loaded 2 content flags from .kez_config\n"
        "changelist 1 content flags 1 (code)\n"
        "changelist 2 content flags 2 (art)\n"
        "changelist 3 content flags 3 (code, art)\n"
        "changelist 4 content flags 0 (none)\n"
        "changelist 5 content flags 1 (code)\n"
        "changelist 6 content flags 2 (art)\n"
        "changelist 7 content flags 3 (code, art)\n"
        "changelist 8 content flags 0 (none)\n"
        "changelist 9 content flags 1 (code)\n"
        "changelist 10 content flags 2 (art)\n"
        "changelist 11 content flags 3 (code, art)\n"
        "changelist 12 content flags 0 (none)\n";;
    EXPECT_EQ(run.output, expected);

    // What the handler stored, as the program's own converter reads it: changelist 12 stable with its new edit time,
    // the branch's stable head, the tag.
    Run_Result converted = run_kez({"convert", server.path() + "1/cl.db"}, server.path(), {"HOME=" + home.path()});
    ASSERT_EQ(converted.exit_status, 0) << converted.errors;
    const std::string cl_db = read_file(server.path() + "1/cl.db.txt");
    EXPECT_NE(cl_db.find("  cl_id = 12\n  branch_id = 1\n  owner_id = 2\n  stable_state = 2\n"
                         "  edit_time = 903178916111036416_93449\n"),
              std::string::npos)
        << cl_db;
    EXPECT_EQ(read_file(server.path() + "1/1/branch_info"),
              "dv = 9\nbranch_info\n head_cl_id = 12\n stable_head_cl_id = 12\n merged_to_cl_id = 0\n");
    EXPECT_EQ(read_file(server.path() + "1/tag.db"), "dv = 9\ntag_db\n tags = 1\n  9:Release-1:10:\n");
    EXPECT_TRUE(read_file(workspace.path() + ".kez_config").starts_with("# .kez_config holds configuration"));
}

} // namespace
