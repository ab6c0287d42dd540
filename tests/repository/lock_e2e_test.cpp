// Locks end to end: three users lock, queue, hand over and release on a server-mode data root (one process), the
// locks survive into a second process, a workspace client's mirror takes the server's whole list, and the real
// kez-cli converts both lock.db files.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// KEZ_TOOLS_DIR is joined with an explicit slash, so it has to be a string literal naming the
// directory without needing one of its own.
const std::string LOCK_TOOL = std::string(KEZ_TOOLS_DIR) + "/lock_tool";

// Each search starts where the last hit ended, so the lines must come in this order, though others
// may stand between them. The newline is part of the search: "  art/hero.png: ann" does not match
// "  art/hero.png: ann [bob]". The start of a line is not anchored, so a prefix before the
// expected words is accepted.
void expect_lines(const std::string &text, std::initializer_list<std::string> lines) {
    size_t from = 0;
    for (const std::string &line : lines) {
        const size_t at = text.find(line + "\n", from);
        EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\n" << text;
        // A missing line leaves `from` where it was, so one miss does not make the lines after it
        // fail as well. The position stops before the newline, which the next search may step
        // over.
        if (at != std::string::npos) from = at + line.size();
    }
}

TEST(Lock_End_To_End, ThreeUsersAServerAndAWorkspaceMirror) {
    Temp_Dir root, workspace, home;
    // The later runs read what this one leaves under root, so a failed exit status ends the test
    // here.
    Run_Result served = run_program(LOCK_TOOL, {"server", root.path()});
    ASSERT_EQ(served.exit_status, 0) << served.output << served.errors;
    // After a refused step the same state is expected again, which shows that the refusal changed
    // nothing. When ann releases a lock she has already given away, bob stays the owner in the
    // same way.
    expect_lines(served.output, {
                                    "ann locks Art/Hero.png (MANUAL)",
                                    "  art/hero.png: ann",
                                    "bob's reconcile asks for Art/Hero.png (AUTOMATIC)",
                                    "  art/hero.png: ann [bob]",
                                    "cy asks for Art/Hero.png (MANUAL)",
                                    "  art/hero.png: ann [bob, cy]",
                                    "bob tries to give Art/Hero.png to himself (GIVE): refused",
                                    "  art/hero.png: ann [bob, cy]",
                                    "bob tries to lock Art/Hero.png for cy (MANUAL): refused",
                                    "ann gives Art/Hero.png to cy (GIVE)",
                                    "  art/hero.png: cy [bob]",
                                    "cy releases Art/Hero.png (unlock)",
                                    "  art/hero.png: bob",
                                    "ann releases Art/Hero.png, which she no longer holds (unlock)",
                                    "  art/hero.png: bob",
                                    "ann asks for Docs/Readme.md (AUTOMATIC)",
                                    "  art/hero.png: bob",
                                    "  docs/readme.md: bob [ann]",
                                });
    // The ids tie the log to the names above: ann is user 1, bob 2 and cy 3, and Art/Hero.png is
    // asset 2.
    expect_lines(served.errors, {
                                    "Lock ownership for [asset:2] given to [user:1]",
                                    "Lock request for [asset:2] added by [user:2]. Lock ownership still belongs to "
                                    "[user:1]",
                                    "Lock for [asset:2] forcefully taken by [user:1] and given to [user:3]",
                                    "Lock for [asset:2] removed from [user:3]. Lock ownership now belongs to [user:2]",
                                    "Trying to unlock [asset:2] for [user:1], but there was no lock",
                                });

    // This process shares no memory with the first, so the locks can only come from the data root.
    // The whole output is compared, and an extra lock would fail the test as well as a lost one.
    Run_Result printed = run_program(LOCK_TOOL, {"print", root.path()});
    ASSERT_EQ(printed.exit_status, 0) << printed.output << printed.errors;
    EXPECT_EQ(printed.output, "locks of Game/main:\n  art/hero.png: bob\n  docs/readme.md: bob [ann]\n");

    // The mirror begins with ann as owner of Hero and ends with the server's state. Hero becomes
    // REMOTE because bob owns it and ann does not wait; Readme is LOCAL | REMOTE because bob owns
    // it and ann is in its queue.
    Run_Result mirrored = run_program(LOCK_TOOL, {"client", workspace.path(), root.path()});
    ASSERT_EQ(mirrored.exit_status, 0) << mirrored.output << mirrored.errors;
    EXPECT_EQ(mirrored.output, "before: Art/Hero.png LOCAL | OWNER\n"
                               "notification: lock of art/hero.png lost\n"
                               "Art/Hero.png REMOTE\n"
                               "Docs/Readme.md LOCAL | REMOTE\n"
                               "Notes.txt none\n");
    expect_lines(mirrored.errors, {"Art/Hero.png locked by bob", "Docs/Readme.md locked by bob [ann]"});

    // Both files hold the same two locks by now, so one set of expectations serves the server's
    // file and the mirror's.
    for (const std::string &lock_db : {root.path() + "1/1/lock.db", workspace.path() + ".kez/1/1/lock.db"}) {
        Run_Result converted = run_kez({"convert", lock_db}, workspace.path(), {"HOME=" + home.path()});
        EXPECT_EQ(converted.exit_status, 0) << converted.errors;
        EXPECT_NE(converted.output.find("Converted " + lock_db + " => " + lock_db + ".txt"), std::string::npos)
            << converted.output << converted.errors;
        const std::string text = read_file(lock_db + ".txt");
        // rfind with position 0 tests only the start of the text. The two locks are then looked
        // for anywhere, as they come from an unordered map and their order in the file is not
        // fixed.
        EXPECT_EQ(text.rfind("dv = 9\nlocks = 2\n", 0), 0u) << text;
        EXPECT_NE(text.find(" asset_id = 2\n owner = 2\n requests = 0\n"), std::string::npos) << text;
        // A request prints as user and type: 1:0 is ann waiting with AUTOMATIC, where the test
        // below shows 3:1 for user 3 waiting with MANUAL.
        EXPECT_NE(text.find(" asset_id = 4\n owner = 2\n requests = 1\n  1:0:\n"), std::string::npos) << text;
    }
}

// The 39-byte file of one lock: asset 5, owned by user 2, user 3 waiting with MANUAL.
TEST(Lock_End_To_End, ConvertPrintsALockDb) {
    Temp_Dir dir, home;
    const unsigned char bytes[] = {0x64, 0x76, 0x62, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2,
                                   0,    0,    0,    1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0};
    // The length is passed explicitly because the data contains zero bytes; built from the pointer
    // alone, the string would end at the first of them.
    write_file(dir.path() + "lock.db", std::string(reinterpret_cast<const char *>(bytes), sizeof bytes));
    Run_Result converted = run_kez({"convert", dir.path() + "lock.db"}, dir.path(), {"HOME=" + home.path()});
    EXPECT_EQ(converted.exit_status, 0) << converted.errors;
    EXPECT_EQ(read_file(dir.path() + "lock.db.txt"),
              "dv = 9\nlocks = 1\n asset_id = 5\n owner = 2\n requests = 1\n  3:1:\n-\n");
}

} // namespace
