// The file journal: its files and their exact bytes, replay at load, superseding, abort, the failure paths, and a
// crash test that kills a writer at random moments and checks that every group of files is wholly old or wholly new.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Dv_Serialization/Dv_Storage.h"
#include "Dv_Serialization/Dv_Text.h"
#include "File_Journal/File_Journal.h"
#include "Runtime/Context.h"
#include "Runtime/Log.h"
#include "log_capture.h"
#include "test_support.h"


namespace {

ino_t inode_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

// A journal on a fresh folder, active in the context; `write` saves a storage file through it.
class JournalTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(journal_load(journal, dir.path(), KEZ_DATA_VERSION).success);
        context.journal = &journal;
    }
    bool write(const std::string &name, const std::string &contents) {
        String_Builder sb;
        sb.append(contents);
        return kez_write_dv(path(name), sb);
    }
    std::string path(const std::string &name) const { return dir.path() + name; }
    std::string master_text(const std::string &which) const { return read_file(dir.path() + "journal." + which); }

    Temp_Dir dir;
    Log_Capture log;
    Journal journal;
};

const std::string EMPTY_MASTER = "dv = 9\njournal\n transactions = 0\n";

TEST(JournalText, MasterBytesAndReadBack) {
    Log_Capture log;
    Journal journal;
    journal.transactions.resize(1);
    journal.transactions[0].file_moves = {{"", "/srv/vcs/1/cl.db_1.temp"},
                                          {"/srv/vcs/1/cl.db", "/srv/vcs/1/cl.db_2.temp"}};
    String_Builder sb;
    write_dv(sb, 9, Dv_Type::TEXT);
    write_text(sb, journal, "journal", 0);
    const std::string expected = "dv = 9\n"
                                 "journal\n"
                                 " transactions = 1\n"
                                 "  file_moves = 2\n"
                                 "   to = 0:\n"
                                 "   from = 23:/srv/vcs/1/cl.db_1.temp\n"
                                 "  -\n"
                                 "   to = 16:/srv/vcs/1/cl.db\n"
                                 "   from = 23:/srv/vcs/1/cl.db_2.temp\n"
                                 "  -\n"
                                 " -\n";
    EXPECT_EQ(expected, sb.view());

    // Read back, also with CR LF line ends, members in another order and an unknown property with a line under it.
    const std::string variants[] = {
        expected,
        "dv = 9\r\nanything\r\n transactions = 1\r\n  file_moves = 2\r\n   from = 23:/srv/vcs/1/cl.db_1.temp\r\n"
        "   to = 0:\r\n  -\r\n   to = 16:/srv/vcs/1/cl.db\r\n   extra = 3\r\n    deeper\r\n"
        "   from = 23:/srv/vcs/1/cl.db_2.temp\r\n  -\r\n -\r\n",
    };
    for (const std::string &text : variants) {
        Journal read;
        int64_t offset = 0;
        read_dv(text, offset);
        ASSERT_TRUE(read_text(text, offset, read)) << text;
        ASSERT_EQ(1u, read.transactions.size());
        ASSERT_EQ(2u, read.transactions[0].file_moves.size());
        EXPECT_EQ("", read.transactions[0].file_moves[0].to);
        EXPECT_EQ("/srv/vcs/1/cl.db_1.temp", read.transactions[0].file_moves[0].from);
        EXPECT_EQ("/srv/vcs/1/cl.db", read.transactions[0].file_moves[1].to);
        EXPECT_EQ("/srv/vcs/1/cl.db_2.temp", read.transactions[0].file_moves[1].from);
    }
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Couldn't find property 'extra' in 'Journal_File_Move'"));

    // A path holding a line feed comes back byte for byte.
    Journal odd;
    odd.transactions.resize(1);
    odd.transactions[0].file_moves = {{"a\nb", "a\nb_1.temp"}};
    String_Builder odd_text;
    write_text(odd_text, odd, "journal", 0);
    Journal odd_read;
    int64_t offset = 0;
    ASSERT_TRUE(read_text(odd_text.view(), offset, odd_read));
    EXPECT_EQ("a\nb_1.temp", odd_read.transactions.at(0).file_moves.at(0).from);
    EXPECT_EQ(static_cast<int64_t>(odd_text.size()), offset);
}

TEST_F(JournalTest, FilesAppearWithTheFirstSaveAndAlternate) {
    // Loading a folder without a journal created nothing; a write outside a transaction saves nothing either.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    ASSERT_TRUE(write("cl.db", "v1"));
    EXPECT_EQ("v1", read_file(path("cl.db")));
    EXPECT_FALSE(file_exists(path("journal.current")));

    journal_push(journal, JOURNAL_TRANSACTION_CREATE_PROJECT);
    ASSERT_TRUE(journal_pop(journal, false));
    // Two saves: alpha with the transaction, then beta without it.
    EXPECT_EQ("beta", read_file(path("journal.current")));
    EXPECT_EQ("dv = 9\njournal\n transactions = 1\n  file_moves = 0\n -\n", master_text("alpha"));
    EXPECT_EQ(EMPTY_MASTER, master_text("beta"));

    // The pointer is replaced, never rewritten in place, and no temporary file of it stays.
    ino_t pointer_inode = inode_of(path("journal.current"));
    ASSERT_TRUE(journal_save(journal));
    EXPECT_EQ("alpha", read_file(path("journal.current")));
    EXPECT_NE(pointer_inode, inode_of(path("journal.current")));
    EXPECT_FALSE(file_exists(path("journal.current.temp")));
    EXPECT_EQ(EMPTY_MASTER, master_text("alpha"));
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG, "Journal saved, new master " + path("journal.alpha")));

    // Temporary names count 1, 2, 3 ... across destinations, one counter per journal.
    EXPECT_EQ(path("a_2.temp"), journal_get_temp_path_tprint(journal, path("a")));
    EXPECT_EQ(path("b_3.temp"), journal_get_temp_path_tprint(journal, path("b")));
    EXPECT_EQ(path("a_4.temp"), journal_get_temp_path_tprint(journal, path("a")));
}

TEST_F(JournalTest, LoadRefusesBadPointersAndMasters) {
    struct Case {
        std::string pointer;
        std::string alpha;  // not written when empty
        std::string error;  // {} for the folder's own paths below
    };
    const std::string pointer_path = path("journal.current");
    const std::string alpha_path = path("journal.alpha");
    // The pointer's value escaped, and what to do: before, "found unxpected value" and nothing more.
    const auto damaged_pointer = [&](const std::string &value) {
        return "Failed to load data from " + pointer_path + ", found unexpected value \"" + value +
               "\" where \"alpha\" or \"beta\" belongs: the journal is damaged. Restore it from a backup";
    };
    const Case cases[] = {
        {"alpha\n", EMPTY_MASTER, damaged_pointer("alpha\\n")},
        {"gamma", EMPTY_MASTER, damaged_pointer("gamma")},
        {"", EMPTY_MASTER, damaged_pointer("")},
        {"alpha", "", "Failed to open journal master " + alpha_path},
        {"alpha", "dv = 10\njournal\n transactions = 0\n",
         "Failed to deserialize journal master " + alpha_path + ", found data version 10 and our current one is 9"},
        {"alpha", "dv = 9\njournal\n transactions = many\n",
         "Failed to deserialize content of journal master " + alpha_path},
        {"alpha",
         "dv = 9\njournal\n transactions = 1\n  file_moves = 1\n   to = 7:/etc/pw\n   from = 4:/tmp\n  -\n -\n",
         "Journal master " + alpha_path + " holds a move that the journal never made: /tmp to /etc/pw"},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(alpha_path);
        write_file(pointer_path, c.pointer);
        if (!c.alpha.empty()) write_file(alpha_path, c.alpha);
        Journal other;
        EXPECT_FALSE(journal_load(other, dir.path(), KEZ_DATA_VERSION).success) << c.error;
        EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, c.error)) << c.error;
        // Nothing is written by a failed load.
        EXPECT_EQ(c.pointer, read_file(pointer_path));
        EXPECT_FALSE(file_exists(path("journal.beta")));
    }
}

TEST_F(JournalTest, OlderMasterIsSavedAgainInTheCurrentVersion) {
    write_file(path("journal.current"), "alpha");
    write_file(path("journal.alpha"), "dv = 8\njournal\n transactions = 0\n");
    Journal other;
    Journal_Load_Result loaded = journal_load(other, dir.path(), KEZ_DATA_VERSION);
    ASSERT_TRUE(loaded.success);
    EXPECT_EQ(8u, loaded.dv);
    EXPECT_EQ("beta", read_file(path("journal.current")));
    EXPECT_EQ(EMPTY_MASTER, master_text("beta"));
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG, "Journal upgraded from dv 8 to 9"));
}

TEST_F(JournalTest, ReplayPerformsSavedMovesInnermostFirst) {
    // Two transactions were saved and the program stopped before their moves: the inner one (second) replays
    // first, a move already made is passed over, and a superseded temporary file is deleted.
    write_file(path("a"), "old a");
    write_file(path("b"), "old b");
    write_file(path("c"), "c was moved before the stop");
    write_file(path("a_1.temp"), "new a");
    write_file(path("a_2.temp"), "superseded a");
    write_file(path("b_3.temp"), "new b");
    Journal seeded;
    seeded.transactions.resize(2);
    seeded.transactions[0].file_moves = {{path("a"), path("a_1.temp")}, {"", path("a_2.temp")}};
    seeded.transactions[1].file_moves = {{path("b"), path("b_3.temp")}, {path("c"), path("c_4.temp")}};
    String_Builder sb;
    write_dv(sb, 9, Dv_Type::TEXT);
    write_text(sb, seeded, "journal", 0);
    write_file(path("journal.beta"), std::string(sb.view()));
    write_file(path("journal.current"), "beta");

    Journal replayed;
    ASSERT_TRUE(journal_load(replayed, dir.path(), KEZ_DATA_VERSION).success);
    EXPECT_EQ("new a", read_file(path("a")));
    EXPECT_EQ("new b", read_file(path("b")));
    EXPECT_EQ("c was moved before the stop", read_file(path("c")));
    for (const char *temp : {"a_1.temp", "a_2.temp", "b_3.temp"}) EXPECT_FALSE(file_exists(path(temp))) << temp;
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG, "Found 2 transaction(s), flushing journal"));
    const std::string inner_line =
        "Journal transaction (n/a, :0) " + path("c_4.temp") + " doesn't exist, assuming it has been successfully moved";
    const std::string outer_line = "Journal transaction (n/a, :0) already handled moving " + path("a_2.temp") +
                                   " by another transaction, deleting it";
    ASSERT_TRUE(log.has(Kez_Log_Level::DEBUG, inner_line));
    ASSERT_TRUE(log.has(Kez_Log_Level::DEBUG, outer_line));
    EXPECT_LT(log.index_of(Kez_Log_Level::DEBUG, inner_line), log.index_of(Kez_Log_Level::DEBUG, outer_line));
    // The replay ends with a master that holds nothing.
    EXPECT_EQ("alpha", read_file(path("journal.current")));
    EXPECT_EQ(EMPTY_MASTER, master_text("alpha"));
    EXPECT_TRUE(replayed.transactions.empty());
}

TEST_F(JournalTest, SupersedingKeepsTheLastWrite) {
    write_file(path("x"), "v0");
    // In one transaction.
    journal_push(journal, JOURNAL_TRANSACTION_EDIT_PROJECT);
    ASSERT_TRUE(write("x", "v1"));
    ASSERT_TRUE(write("x", "v2"));
    std::string print = journal_transaction_tprint(journal.transactions.back());
    ASSERT_TRUE(journal_pop(journal, false));
    EXPECT_EQ("v2", read_file(path("x")));
    EXPECT_FALSE(file_exists(path("x_1.temp")));
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG, "Journal transaction " + print + " already handled moving " +
                                                   path("x_1.temp") + " by another transaction, deleting it"));
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG, "Journal pop " + print + " (#0)"));
    // Across an outer and an inner transaction.
    journal_push(journal, JOURNAL_TRANSACTION_SERVER_INIT);
    ASSERT_TRUE(write("x", "v3"));
    journal_push(journal, JOURNAL_TRANSACTION_CREATE_BRANCH);
    ASSERT_TRUE(write("x", "v4"));
    ASSERT_TRUE(journal_pop(journal, false));
    EXPECT_EQ("v4", read_file(path("x")));
    ASSERT_TRUE(journal_pop(journal, false));
    EXPECT_EQ("v4", read_file(path("x")));
    EXPECT_FALSE(file_exists(path("x_3.temp")));
}

TEST_F(JournalTest, AbortDeletesTemporaryFilesOnly) {
    write_file(path("a"), "old a");
    journal_push(journal, JOURNAL_TRANSACTION_CREATE_PROJECT);
    ASSERT_TRUE(write("a", "new a"));
    ASSERT_TRUE(write("b", "new b"));
    ASSERT_TRUE(journal_pop(journal, true));
    EXPECT_EQ("old a", read_file(path("a")));
    EXPECT_FALSE(file_exists(path("b")));
    EXPECT_FALSE(file_exists(path("a_1.temp")));
    EXPECT_FALSE(file_exists(path("b_2.temp")));
    EXPECT_FALSE(file_exists(path("journal.current")));
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG, "Deleted " + path("a_1.temp")));
    EXPECT_TRUE(journal.transactions.empty());

    // A pop with nothing open is reported and harmless.
    EXPECT_TRUE(journal_pop(journal, false));
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Journal pop without any transactions, this shouldn't happen"));
}

// Folders a transaction makes for its files (with their missing parents) hold them as the master names them: a stop
// right after the commit's first save, before any move, is completed by the next load; a commit replaces a file
// that was there and reports the change of its size.
TEST_F(JournalTest, FoldersATransactionMakesHoldItsFilesAfterAStopOrACommit) {
    const std::vector<std::string> files = {"p/cls/000/7/cl", "p/cls/000/8/cl", "p/cls/001/9/cl", "p/top"};
    const auto write_all = [&](Journal &active, const std::string &text) {
        context.journal = &active;
        journal_push(active, JOURNAL_TRANSACTION_PROJECT_SYNC);
        for (const std::string &file : files) {
            const std::string folder = path(file.substr(0, file.rfind('/') + 1));
            ASSERT_GE(journal_folder_fd(active, folder, /*create=*/true), 0) << folder;
            ASSERT_TRUE(write(file, text + file));
        }
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        journal.on_write_step = [](std::string_view file, int64_t, void *) {
            if (file.ends_with("journal.current")) _exit(0);
        };
        write_all(journal, "first ");
        journal_pop(journal, false);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child never stopped";
    for (const std::string &file : files) EXPECT_FALSE(file_exists(path(file))) << file;

    Journal next_start;
    ASSERT_TRUE(journal_load(next_start, dir.path(), KEZ_DATA_VERSION).success);
    for (const std::string &file : files) EXPECT_EQ("first " + file, read_file(path(file)));

    std::vector<int64_t> changes;
    next_start.on_file_written = [](std::string_view file, int64_t change, void *data) {
        if (file.find("/p/") != std::string_view::npos) static_cast<std::vector<int64_t> *>(data)->push_back(change);
    };
    next_start.on_file_written_user_data = &changes;
    write_all(next_start, "second, longer ");
    ASSERT_TRUE(journal_pop(next_start, false));
    context.journal = &journal;
    for (const std::string &file : files) EXPECT_EQ("second, longer " + file, read_file(path(file)));
    EXPECT_EQ(changes, std::vector<int64_t>(files.size(), 9));
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().string().ends_with(".temp")) << entry.path();
}

TEST_F(JournalTest, ReportsSizeChangesOfDestinations) {
    std::vector<std::pair<std::string, int64_t>> changes;
    journal.on_file_written = [](std::string_view file, int64_t change, void *data) {
        static_cast<std::vector<std::pair<std::string, int64_t>> *>(data)->emplace_back(std::string(file), change);
    };
    journal.on_file_written_user_data = &changes;
    write_file(path("grows"), std::string(100, 'a'));
    write_file(path("same"), std::string(30, 'a'));
    journal_push(journal, JOURNAL_TRANSACTION_SET_BUILD_FLAG);
    ASSERT_TRUE(write("grows", std::string(150, 'b')));
    ASSERT_TRUE(write("new", std::string(80, 'c')));
    ASSERT_TRUE(write("same", std::string(30, 'd')));
    ASSERT_TRUE(journal_pop(journal, false));
    // The moves, and around them the journal's own files as its two saves write them.
    int64_t alpha = static_cast<int64_t>(std::filesystem::file_size(path("journal.alpha")));
    int64_t beta = static_cast<int64_t>(std::filesystem::file_size(path("journal.beta")));
    std::vector<std::pair<std::string, int64_t>> expected = {
        {path("journal.alpha"), alpha}, {path("journal.current"), 5}, {path("grows"), 50},
        {path("new"), 80},              {path("journal.beta"), beta},  {path("journal.current"), -1}};
    EXPECT_EQ(expected, changes);
}

TEST_F(JournalTest, AbortedInnerWriteGivesBackTheOuterOne) {
    write_file(path("x"), "v0");
    journal_push(journal, JOURNAL_TRANSACTION_SERVER_INIT);
    ASSERT_TRUE(write("x", "outer"));
    journal_push(journal, JOURNAL_TRANSACTION_CREATE_BRANCH);
    ASSERT_TRUE(write("x", "inner"));
    ASSERT_TRUE(journal_pop(journal, true));
    ASSERT_TRUE(journal_pop(journal, false));
    EXPECT_EQ("outer", read_file(path("x")));

    // When a write deeper still was committed, the aborted middle one must not bring back the older outer write.
    journal_push(journal, JOURNAL_TRANSACTION_SERVER_INIT);
    ASSERT_TRUE(write("x", "outer 2"));
    journal_push(journal, JOURNAL_TRANSACTION_CREATE_PROJECT);
    ASSERT_TRUE(write("x", "middle"));
    journal_push(journal, JOURNAL_TRANSACTION_CREATE_BRANCH);
    ASSERT_TRUE(write("x", "innermost"));
    ASSERT_TRUE(journal_pop(journal, false));
    ASSERT_TRUE(journal_pop(journal, true));
    ASSERT_TRUE(journal_pop(journal, false));
    EXPECT_EQ("innermost", read_file(path("x")));
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().string().ends_with(".temp")) << entry.path();
}

TEST_F(JournalTest, StopWhileAnOuterTransactionIsOpenKeepsItWhollyOld) {
    // The outer group writes a, then an inner transaction commits b, then the outer group writes c; the program stops
    // before the outer commit. The next start-up must bring in b and nothing of the outer group.
    write_file(path("a"), "old a");
    write_file(path("c"), "old c");
    journal_push(journal, JOURNAL_TRANSACTION_SERVER_INIT);
    ASSERT_TRUE(write("a", "new a"));
    journal_push(journal, JOURNAL_TRANSACTION_CREATE_PROJECT);
    ASSERT_TRUE(write("b", "new b"));
    ASSERT_TRUE(journal_pop(journal, false));
    ASSERT_TRUE(write("c", "new c"));
    EXPECT_EQ(std::string::npos, master_text(read_file(path("journal.current"))).find(path("a")));

    Journal restarted;
    ASSERT_TRUE(journal_load(restarted, dir.path(), KEZ_DATA_VERSION).success);
    EXPECT_EQ("old a", read_file(path("a")));
    EXPECT_EQ("new b", read_file(path("b")));
    EXPECT_EQ("old c", read_file(path("c")));
}

// Containment is decided on the path as written: inside the journal's folder, no empty, "." or ".." component. A
// link below the folder is followed like any path (a project folder may live on another disk).
TEST_F(JournalTest, ReplayStaysInsideTheJournalsFolderAsWritten) {
    // Files outside the journal's folder that a forged master tries to reach.
    Temp_Dir outside;
    write_file(outside.path() + "x", "outside x");
    write_file(outside.path() + "x_1.temp", "planted");
    write_file(outside.path() + "secret", "secret");
    std::filesystem::create_symlink(outside.path() + "secret", path("y_1.temp"));
    std::filesystem::create_directories(path("sub"));
    const std::string outside_name = std::filesystem::path(outside.path()).parent_path().filename().string();
    const std::string climb = path("sub/../../") + outside_name;

    struct Case {
        std::string to;
        std::string from;
    };
    const Case cases[] = {
        {outside.path() + "x", outside.path() + "x_1.temp"},  // another folder altogether
        {climb + "/x", climb + "/x_1.temp"},                   // out through ".."
        {path("../") + outside_name + "/x", path("../") + outside_name + "/x_1.temp"},
        {"", outside.path() + "x_1.temp"},                     // deleting a file elsewhere
        {path("y"), path("y_1.temp")},                         // moving a link into place
        {path("z"), path("z_1.tmp")},                          // not a temporary name of the journal
        {path("z"), path("z_x.temp")},
        {path("z"), path("w_1.temp")},                         // the temporary file of another destination
        {path(std::string("z\0q", 3)), path(std::string("z\0q_1.temp", 10))},  // a path cut short by a NUL
        {path("/n"), path("/n_2.temp")},                       // an empty component
        {path("./n"), path("./n_2.temp")},                     // a "." component
        {path("_1.temp").substr(0, dir.path().size()), path("_1.temp")},  // no destination name
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        Journal forged;
        forged.transactions.resize(1);
        forged.transactions[0].file_moves = {{path("ok"), path("ok_9.temp")}, {c.to, c.from}};
        String_Builder sb;
        write_dv(sb, 9, Dv_Type::TEXT);
        write_text(sb, forged, "journal", 0);
        write_file(path("journal.alpha"), std::string(sb.view()));
        write_file(path("journal.current"), "alpha");
        write_file(path("ok_9.temp"), "new ok");

        Journal other;
        EXPECT_FALSE(journal_load(other, dir.path(), KEZ_DATA_VERSION).success);
        EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Journal master " + path("journal.alpha") +
                                                      " holds a move that the journal never made: " + c.from + " to " +
                                                      c.to));
        // Nothing at all was moved or deleted.
        EXPECT_EQ("outside x", read_file(outside.path() + "x"));
        EXPECT_EQ("planted", read_file(outside.path() + "x_1.temp"));
        EXPECT_EQ("secret", read_file(outside.path() + "secret"));
        EXPECT_FALSE(file_exists(path("ok")));
        EXPECT_FALSE(file_exists(path("y")));
        EXPECT_EQ("alpha", read_file(path("journal.current")));
    }

    // Replayed: a link inside the folder to a folder inside it, a link to a folder elsewhere, a move whose folder no
    // longer exists (nothing to do).
    std::filesystem::create_directory_symlink(path("sub"), path("inner"));
    std::filesystem::create_directory_symlink(outside.path(), path("linked"));
    write_file(path("sub/m_1.temp"), "new m");
    write_file(outside.path() + "p_2.temp", "new p");
    Journal fine;
    fine.transactions.resize(1);
    fine.transactions[0].file_moves = {{path("inner/m"), path("inner/m_1.temp")},
                                       {path("linked/p"), path("linked/p_2.temp")},
                                       {path("gone/o"), path("gone/o_3.temp")}};
    String_Builder sb;
    write_dv(sb, 9, Dv_Type::TEXT);
    write_text(sb, fine, "journal", 0);
    write_file(path("journal.alpha"), std::string(sb.view()));
    Journal replayed;
    ASSERT_TRUE(journal_load(replayed, dir.path(), KEZ_DATA_VERSION).success);
    EXPECT_EQ("new m", read_file(path("sub/m")));
    EXPECT_EQ("new p", read_file(outside.path() + "p"));
    EXPECT_FALSE(file_exists(outside.path() + "p_2.temp"));
    // Temporary names of this run never meet the names the replayed master used, even should its last save fail.
    EXPECT_EQ(path("n_4.temp"), journal_get_temp_path_tprint(replayed, path("n")));
}

TEST_F(JournalTest, CommitWhoseFirstSaveFailsIsAborted) {
    write_file(path("a"), "old a");
    std::filesystem::create_directories(path("journal.alpha/blocker"));  // the master cannot be written
    journal_push(journal, JOURNAL_TRANSACTION_CREATE_PROJECT);
    ASSERT_TRUE(write("a", "new a"));
    EXPECT_FALSE(journal_pop(journal, false));
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Journal pop failed, couldn't write journal before processing"));
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR,
                        "Failed to save journal, couldn't new master file " + path("journal.alpha")));
    EXPECT_EQ("old a", read_file(path("a")));
    EXPECT_FALSE(file_exists(path("a_1.temp")));
    EXPECT_TRUE(journal.transactions.empty());
    // Later writes of the run are not swallowed by a transaction left open.
    ASSERT_TRUE(write("a", "later a"));
    EXPECT_EQ("later a", read_file(path("a")));
}

TEST_F(JournalTest, FailedMoveKeepsDestinationAndIsReplayedLater) {
    // A temporary file on another file system cannot be renamed over the destination.
    struct stat dir_stat {};
    ASSERT_EQ(0, stat(dir.path().c_str(), &dir_stat));
    std::string foreign;
    for (const char *candidate : {"/dev/shm/", "/tmp/", "/var/tmp/"}) {
        struct stat st {};
        if (stat(candidate, &st) == 0 && st.st_dev != dir_stat.st_dev && access(candidate, W_OK) == 0) {
            foreign = candidate;
            break;
        }
    }
    if (foreign.empty()) GTEST_SKIP() << "needs two file systems";
    const std::string foreign_temp = foreign + "kez_journal_test_" + std::to_string(getpid()) + "_1.temp";
    write_file(foreign_temp, "cannot move");
    write_file(path("a"), "old a");
    write_file(path("b"), "old b");

    journal_push(journal, JOURNAL_TRANSACTION_EDIT_PROJECT);
    ASSERT_TRUE(journal_write(journal, path("a"), foreign_temp));
    ASSERT_TRUE(write("b", "new b"));
    EXPECT_FALSE(journal_pop(journal, false));
    EXPECT_EQ("old a", read_file(path("a")));  // not deleted ahead of a rename that then failed
    EXPECT_EQ("new b", read_file(path("b")));
    const std::string print = journal_transaction_tprint(journal.transactions.at(0));
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR,
                        "Journal transaction " + print + " failed to move " + foreign_temp + " to " + path("a")));
    EXPECT_TRUE(log.has(Kez_Log_Level::DEBUG, "Journal pop " + print + " (#1, failed)"));
    // The saved master still names the moves for the next start-up...
    std::string current = read_file(path("journal.current"));
    EXPECT_NE(std::string::npos, master_text(current).find(foreign_temp));
    // ...and the failed transaction takes no more writes: they land at once.
    ASSERT_TRUE(write("c", "new c"));
    EXPECT_EQ("new c", read_file(path("c")));
    // Later commits keep naming the failed moves in every save.
    journal_push(journal, JOURNAL_TRANSACTION_CREATE_BRANCH);
    ASSERT_TRUE(write("d", "new d"));
    ASSERT_TRUE(journal_pop(journal, false));
    EXPECT_NE(std::string::npos, master_text(read_file(path("journal.current"))).find(foreign_temp));
    std::filesystem::remove(foreign_temp);
}

TEST_F(JournalTest, ReplayThatCannotMoveFailsTheLoad) {
    std::filesystem::create_directories(path("x/occupied"));  // a destination that no file can replace
    write_file(path("x_1.temp"), "new x");
    write_file(path("journal.current"), "alpha");
    const std::string master =
        "dv = 9\njournal\n transactions = 1\n  file_moves = 1\n   to = " + std::to_string(path("x").size()) + ":" +
        path("x") + "\n   from = " + std::to_string(path("x_1.temp").size()) + ":" + path("x_1.temp") + "\n  -\n -\n";
    write_file(path("journal.alpha"), master);
    Journal other;
    EXPECT_FALSE(journal_load(other, dir.path(), KEZ_DATA_VERSION).success);
    EXPECT_TRUE(log.has(Kez_Log_Level::ERROR, "Failed to process transaction (n/a, :0), aborting"));
    // The journal files stay, so the next start-up tries again.
    EXPECT_EQ("alpha", read_file(path("journal.current")));
    EXPECT_EQ(master, master_text("alpha"));
    EXPECT_TRUE(file_exists(path("x_1.temp")));
}

TEST_F(JournalTest, SecretFilesStayPrivateThroughTheirTemporaryFiles) {
    mode_t mask = umask(022);
    journal_push(journal, JOURNAL_TRANSACTION_WORKSPACE_INIT);
    String_Builder sb;
    sb.append("token");
    ASSERT_TRUE(kez_write_dv(path("workspace.cfg"), sb, KEZ_FILE_MODE_SECRET));
    ASSERT_TRUE(kez_write_dv(path("ws_files.db"), sb));
    struct stat st {};
    ASSERT_EQ(0, stat(path("workspace.cfg_1.temp").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_TRUE(journal_pop(journal, false));
    ASSERT_EQ(0, stat(path("workspace.cfg").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(path("ws_files.db").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
    umask(mask);
}

// The descriptors this process holds open.
int open_descriptor_count() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) count++;
    return count;
}

// A transaction's temporary files are forced to the device together at its commit: the batch stays within a bounded
// number of open descriptors however many files it writes, and neither a commit nor an abort keeps one open.
TEST_F(JournalTest, ABatchOfWritesHoldsBoundedDescriptorsAndNoneAfterItsEnd) {
    const int before = open_descriptor_count();
    constexpr int FILES = 700;
    journal_push(journal, JOURNAL_TRANSACTION_PROJECT_SYNC);
    int most_open = 0;
    for (int i = 0; i < FILES; i++) {
        ASSERT_TRUE(write("cl_" + std::to_string(i), "changelist " + std::to_string(i)));
        most_open = std::max(most_open, open_descriptor_count() - before);
    }
    EXPECT_LE(most_open, 256);
    EXPECT_FALSE(file_exists(path("cl_0")));  // nothing takes effect before the commit
    ASSERT_TRUE(journal_pop(journal, false));
    EXPECT_EQ(open_descriptor_count(), before);
    for (int i = 0; i < FILES; i += 99)
        EXPECT_NE(read_file(path("cl_" + std::to_string(i))).find("changelist " + std::to_string(i)), std::string::npos);

    journal_push(journal, JOURNAL_TRANSACTION_PROJECT_SYNC);
    for (int i = 0; i < 5; i++) ASSERT_TRUE(write("cl_" + std::to_string(i), "aborted"));
    journal_pop(journal, true);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_EQ(read_file(path("cl_0")).find("aborted"), std::string::npos);
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().string().ends_with(".temp")) << entry.path();
}

// ---- crash test -------------------------------------------------------------------------------------------------

constexpr int CRASH_GROUPS = 3;
constexpr int CRASH_FILES_PER_GROUP = 3;

// What journal_crash_child writes into file `file` of group `group` at `generation` (the child builds the same text).
std::string crash_file_contents(int group, int file, int generation) {
    return "dv = 9\n" + std::to_string(generation) + " " + std::to_string(group) + " " + std::to_string(file) + "\n" +
           std::string(static_cast<size_t>(generation % 97) * 13, 'x');
}

// The generation every file of a group holds (0 while none exists); -1 when the group is mixed or a file is torn.
int group_generation(const std::string &folder, int group) {
    int generation = -1;
    for (int f = 0; f < CRASH_FILES_PER_GROUP; f++) {
        std::string file = folder + "g" + std::to_string(group) + "_" + std::to_string(f);
        int g = 0;
        if (file_exists(file)) {
            std::string text = read_file(file);
            g = text.size() > 7 ? std::atoi(text.c_str() + 7) : -1;
            if (g <= 0 || text != crash_file_contents(group, f, g)) return -1;
        }
        if (generation >= 0 && g != generation) return -1;
        generation = g;
    }
    return generation;
}

// Kills journal_crash_child `kills` times at random moments, the journal in `root` and the files in `files_folder`,
// and checks after each kill that a load replays whatever was committed and leaves every group wholly old or new.
// Counts in `replays` the loads that found a saved transaction to replay.
void kill_and_reload(const std::string &root, const std::string &files_folder, uint32_t seed, int kills,
                     int *replays) {
    Log_Capture log;
    const std::string child = std::string(KEZ_TOOLS_DIR) + "/journal_crash_child";
    EXPECT_TRUE(file_exists(child)) << child;
    std::mt19937 random(seed);
    int last_committed[CRASH_GROUPS] = {0, 0, 0};
    for (int round = 0; round < kills; round++) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string seed_text = std::to_string(random());
        std::vector<char *> argv = {const_cast<char *>(child.c_str()), const_cast<char *>(root.c_str()),
                                    seed_text.data(), const_cast<char *>(files_folder.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(0, posix_spawn(&pid, child.c_str(), &actions, nullptr, argv.data(), environ));
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);

        // Let the child commit a random number of transactions (each reported as "<group> <generation>\n"), then
        // kill it after a random short spin, wherever it is.
        int wait_for = static_cast<int>(random() % 3);
        std::string reported;
        int seen = 0;
        char chunk[256];
        while (seen <= wait_for) {
            ssize_t got = read(fds[0], chunk, sizeof chunk);
            if (got <= 0) break;
            reported.append(chunk, static_cast<size_t>(got));
            seen = static_cast<int>(std::count(reported.begin(), reported.end(), '\n'));
        }
        auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 8000);
        while (std::chrono::steady_clock::now() < spin_until) {
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;)
            reported.append(chunk, static_cast<size_t>(got));
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

        // What the child reported committed was durable before it said so.
        size_t at = 0;
        while (at < reported.size()) {
            size_t end = reported.find('\n', at);
            if (end == std::string::npos) break;
            int group = 0, generation = 0;
            ASSERT_EQ(2, sscanf(reported.c_str() + at, "%d %d", &group, &generation));
            ASSERT_TRUE(group >= 0 && group < CRASH_GROUPS);
            last_committed[group] = std::max(last_committed[group], generation);
            at = end + 1;
        }

        Journal journal;
        log.clear();
        ASSERT_TRUE(journal_load(journal, root, KEZ_DATA_VERSION).success) << "round " << round << "\n" << log.text();
        if (log.has(Kez_Log_Level::DEBUG, "Found 1 transaction(s), flushing journal")) ++*replays;
        for (int g = 0; g < CRASH_GROUPS; g++) {
            int generation = group_generation(files_folder, g);
            ASSERT_GE(generation, 0) << "group " << g << " is torn after round " << round;
            ASSERT_GE(generation, last_committed[g]) << "group " << g << " lost a commit in round " << round;
        }
        // A file written outside any transaction is old or new, never torn.
        if (file_exists(files_folder + "solo")) {
            std::string solo = read_file(files_folder + "solo");
            ASSERT_GT(solo.size(), 7u);
            ASSERT_EQ(crash_file_contents(9, 0, std::max(1, std::atoi(solo.c_str() + 7))), solo);
        }
    }
}

TEST(JournalCrash, EveryGroupIsWhollyOldOrWhollyNewAfterAKill) {
    Temp_Dir dir;
    int replays = 0;
    kill_and_reload(dir.path(), dir.path(), 20240611, 250, &replays);
    // Kills landed between the two saves of a commit often enough that replays were exercised.
    EXPECT_GT(replays, 0);
}

// The files live in a project folder that is a link to a folder elsewhere (another disk, say): a stop between the two
// saves of a commit is replayed through the link at the next load, which the folder's own path contains.
TEST(JournalCrash, ReplayGoesThroughALinkedProjectFolder) {
    Temp_Dir root;
    Temp_Dir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), root.path() + "project");
    int replays = 0;
    kill_and_reload(root.path(), root.path() + "project/", 20250101, 120, &replays);
    EXPECT_GT(replays, 0);
    EXPECT_TRUE(file_exists(elsewhere.path() + "g0_0") || file_exists(elsewhere.path() + "g1_0"));
}

} // namespace
