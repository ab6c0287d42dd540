// The repository store end to end: one process builds a server data root, a second one loads it from disk and must
// print the same changelists, chains, heads and paths; the real kez-cli converts the project's cl.db.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// Runs a helper tool once to build a root and once to print it, then compares the two outputs as
// text. Equal outputs could still both be wrong, so a table of expected lines fixes the values.
// The converter runs last, over a file of the same root, so the order of the steps matters.
const std::string REPOSITORY_TOOL = std::string(KEZ_TOOLS_DIR) + "/repository_tool";

TEST(Repository_End_To_End, ADataRootLoadsBackAsItWasBuilt) {
    Temp_Dir root;
    Run_Result built = run_program(REPOSITORY_TOOL, {"build", root.path()});
    ASSERT_EQ(built.exit_status, 0) << built.output << built.errors;
    Run_Result loaded = run_program(REPOSITORY_TOOL, {"print", root.path()});
    ASSERT_EQ(loaded.exit_status, 0) << loaded.output << loaded.errors;
    EXPECT_EQ(loaded.output, built.output);

    // In "chain 2 #3" the first number is the previous committed changelist and the second the
    // position in the chain. Changelist 5 is the first on branch 2, whose root is 2, so it follows
    // 2 and is third after 1 and 2. In the project it follows 4 and is fourth, because 3 was never
    // committed and takes no place.
    const std::string expected_lines[] = {
        "project 1 Game: head 7, 7 changelists",
        "  cl 1: branch 1, owner 2, Committed, branch chain 0 #1, project chain 0 #1",
        "  cl 2: branch 1, owner 3, Committed, branch chain 1 #2, project chain 1 #2",
        "  cl 3: branch 1, owner 3, Created, branch chain 0 #0, project chain 0 #0",
        "  cl 4: branch 1, owner 2, Committed, branch chain 2 #3, project chain 2 #3",
        "  cl 5: branch 2, owner 3, Committed, branch chain 2 #3, project chain 4 #4",
        "  cl 6: branch 1, owner 2, Committed, branch chain 4 #4, project chain 5 #5",
        "  cl 7: branch 2, owner 3, Committed, branch chain 5 #4, project chain 6 #6",
        "  branch 1 main: root 0, head 6, merged to 7, colour 4291273507, LOADED, built from 6",
        "    [asset:3] Art/Tex/Hero.png: 2 revisions, last at 2",
        "    [asset:4] Readme.md: 2 revisions, last at 6",
        "    [asset:8] Art/Ui/Icon.png: 1 revisions, last at 4",
        "  branch 2 feature: root 2, head 7, merged to 0, colour 4279995878, LOADED, built from 7",
        "    [asset:4] Readme.md: 2 revisions, last at 7",
        "    [asset:6] Code/Main.cpp: 2 revisions, last at 5",
        "    [asset:9] Code/Feature.cpp: 1 revisions, last at 5",
        "  path 3: art/tex/hero.png (parent 2)",
        "  path 9: code/feature.cpp (parent 5)",
    };
    // The added line end stops an expected line from matching the start of a longer one, such as
    // "last at 2" in "last at 20".
    for (const std::string &line : expected_lines)
        EXPECT_NE(loaded.output.find(line + "\n"), std::string::npos) << line << "\n" << loaded.output;
    // The feature branch never sees what main committed after its root.
    EXPECT_EQ(loaded.output.find("Icon.png", loaded.output.find("branch 2 feature")), std::string::npos);

    // HOME points to an empty folder, so the client does not depend on the home of whoever runs
    // the test.
    Temp_Dir home;
    Run_Result converted = run_kez({"convert", root.path() + "1/cl.db"}, root.path(), {"HOME=" + home.path()});
    EXPECT_EQ(converted.exit_status, 0) << converted.errors;
    EXPECT_NE(converted.output.find("Converted " + root.path() + "1/cl.db => " + root.path() + "1/cl.db.txt"),
              std::string::npos)
        << converted.output << converted.errors;
    std::string text = read_file(root.path() + "1/cl.db.txt");
    EXPECT_NE(text.find(" head_cl_id = 7\n cl_entries = 7\n"), std::string::npos) << text;
    // These are the figures printed above for changelist 7: previous 5 and position 4 in its
    // branch, previous 6 and position 6 in the project.
    EXPECT_NE(text.find("  cl_id = 7\n  branch_id = 2\n  owner_id = 3\n  stable_state = 0\n  edit_time = 0_0\n"
                        "  prev_committed_cl_id = 5\n  commit_id = 4\n  project_prev_committed_cl_id = 6\n"
                        "  project_commit_id = 6\n"),
              std::string::npos)
        << text;
}

} // namespace
