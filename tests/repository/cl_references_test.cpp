// Changelist references and their resolution (also through tags), the closest common changelist, the merged table and
// the printed changelist.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "Kez_Client.h"
#include "Kez_Tag.h"
#include "Kez_User.h"
#include "Kez_Utils.h"
#include "repository_test_fixture.h"
#include "workspace_fixture.h"

namespace {

// A project whose head is `head`, with entries up to `entries`, and a branch with its head and stable head.
struct Reference_Setup {
    // The project head differs from the branch head on purpose: the cases below show that keywords
    // follow the branch, while a suffix such as "*4" counts from the project.
    Kez_Project project;
    Kez_Branch branch;

    Reference_Setup(uint32_t head, uint32_t entries) {
        if (entries > 0) kez_project_add_cl_entry(project, test_entry(entries));
        // Set after the entry is added, so the head stays at the given value whatever adding an
        // entry does to it. With 1234 and 1300 the head lies below the highest existing entry,
        // which keeps suffix resolution and the existence check apart.
        project.cl_db.head_cl_id = head;
        branch.info.head_cl_id = 1230;
        branch.info.stable_head_cl_id = 1200;
    }
    // 77 stands in as the current changelist, which is what "current" resolves to. By default the
    // existence check is off, so the number is returned even where no entry has it, as with
    // 4294967295.
    Kez_Shelf_Id resolve(const char *text, bool is_valid_only_if_exists = false) const {
        return kez_string_to_shelf_id(&project, &branch, 77, text, is_valid_only_if_exists);
    }
};

TEST(Cl_References, FormsAndTheirChangelists) {
    const Reference_Setup s(1234, 1300);
    struct Case {
        const char *text;
        Kez_Shelf_Id expected;
    };
    // Keywords ignore case, and a lone "0" means the branch head while "00" is the plain number 0.
    // Dots and underscores inside numbers are skipped, so "1.234_5:1_0" reads as 12345 and 10. A
    // suffix picks the highest number not above the head that ends in those digits: for "*35",
    // 1235 exceeds 1234, so the result drops by 100 to 1135. Leading zeros count as digits, so
    // "*0005" fixes four places and gives 5.
    const Case cases[] = {
        {"HEAD", {1230, 0}},      {"Latest", {1230, 0}},    {"0", {1230, 0}},         {"head:2", {1230, 2}},
        {"stable", {1200, 0}},    {"current", {77, 0}},     {"CURRENT:1", {77, 1}},   {"12:3", {12, 3}},
        {"1.234_5:1_0", {12345, 10}}, {"12:", {12, 0}},     {"00", {0, 0}},           {"00:1", {0, 1}},
        {":3", {0, 3}},           {"4294967295", {4294967295u, 0}},
        // Suffixes against the project head 1234.
        {"*5", {1225, 0}},        {"*35", {1135, 0}},       {"*4", {1234, 0}},        {"*", {1234, 0}},
        {"*0005", {5, 0}},        {"*1.2", {1212, 0}},      {"*1234:2", {1234, 2}},
        // Invalid.
        {"", {}},                 {"12a", {}},              {"head:x", {}},           {":ab", {}},
        {" 12", {}},              {"12 ", {}},              {"12:3:4", {}},           {"4294967296", {}},
        {"1:4294967296", {}},     {"*12345", {}},           {"*x", {}},               {"**5", {}},
        {"heads", {}},            {"-1", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(s.resolve(c.text), c.expected) << '"' << c.text << '"';

    // Two digits are fixed, so candidates are 100 apart: 1005 is above the head 1000, which leaves
    // 905.
    EXPECT_EQ(Reference_Setup(1000, 0).resolve("*05"), (Kez_Shelf_Id{905, 0}));
    // 15 is above the head and there is no lower number ending in 15, so the suffix fails instead
    // of wrapping below zero.
    EXPECT_EQ(Reference_Setup(10, 0).resolve("*15"), (Kez_Shelf_Id{}));
    EXPECT_EQ(Reference_Setup(10, 0).resolve("*10"), (Kez_Shelf_Id{10, 0}));
    EXPECT_EQ(Reference_Setup(5, 0).resolve("*05"), (Kez_Shelf_Id{}));  // more digits than the head has
}

TEST(Cl_References, TheExistenceCheck) {
    const Reference_Setup s(1234, 1300);
    // 1300 is above the project head of 1234 and still passes: existence is decided by the
    // entries, not by the head.
    EXPECT_EQ(s.resolve("1300", true), (Kez_Shelf_Id{1300, 0}));
    EXPECT_EQ(s.resolve("1301", true), (Kez_Shelf_Id{}));
    // Without the check ":3" gives changelist 0 with revision 3; with it, the result is empty
    // because 0 is not an existing changelist.
    EXPECT_EQ(s.resolve(":3", true), (Kez_Shelf_Id{}));
    EXPECT_EQ(s.resolve("12:99", true), (Kez_Shelf_Id{12, 99}));  // the revision is not checked
    Reference_Setup empty_branch(1234, 1300);
    // Clearing the branch info leaves no head changelist, so "head" has nothing to point at.
    empty_branch.branch.info = {};
    EXPECT_EQ(empty_branch.resolve("head", true), (Kez_Shelf_Id{}));
    // Null project and branch are accepted. Existence cannot be confirmed without a project, and
    // "head" cannot be resolved without a branch, so both calls give the empty id.
    EXPECT_EQ(kez_string_to_shelf_id(nullptr, nullptr, 0, "12", true), (Kez_Shelf_Id{}));
    EXPECT_EQ(kez_string_to_shelf_id(nullptr, nullptr, 0, "head", false), (Kez_Shelf_Id{}));
}

TEST(Cl_References, PlainChangelistNumbers) {
    EXPECT_EQ(kez_string_to_cl_id("1.234"), 1234u);
    EXPECT_EQ(kez_string_to_cl_id("1_2_3"), 123u);
    EXPECT_EQ(kez_string_to_cl_id("4294967295"), 4294967295u);
    // 0 is the failure value here, so a caller cannot tell it from a parsed zero. Keywords are not
    // understood by this function, and 4294967296 is one past the 32-bit range, so it is refused
    // rather than wrapped to 0.
    for (const char *text : {"", "_", "12a", "head", "-5", "4294967296", "99999999999999999999"})
        EXPECT_EQ(kez_string_to_cl_id(text), 0u) << text;
}

TEST(Cl_References, SmallTextHelpers) {
    EXPECT_EQ(capitalize("hello"), "Hello");
    // The first letter takes two bytes in UTF-8, and text starting with such a letter comes back
    // unchanged.
    EXPECT_EQ(capitalize("Éa"), "Éa");
    EXPECT_EQ(capitalize(""), "");
    EXPECT_EQ(kez_get_first_line("one\ntwo").line, "one");
    // The flag tells whether a line break ended the line; without one the whole text is the line
    // and the flag is false.
    EXPECT_TRUE(kez_get_first_line("one\ntwo").found);
    EXPECT_EQ(kez_get_first_line("one").line, "one");
    EXPECT_FALSE(kez_get_first_line("one").found);
}

TEST(Cl_References, CalendarTimes) {
    const Timestamp128 time = timestamp_from_unix(1'709'647'629, 123'456'789);  // 2024-03-05 14:07:09.123 UTC
    // The fraction is cut to milliseconds, so 123'456'789 nanoseconds print as .123, and UTC is
    // marked with a trailing Z.
    EXPECT_EQ(kez_time_iso8601_tprint(time, Kez_Time_Zone::UTC), "2024-03-05T14:07:09.123Z");
    const char *saved = getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string saved_tz = saved ? saved : "";
    // POSIX zone strings count hours west of UTC, so "XYZ-2" is two hours ahead: 14:07 becomes
    // 16:07. The local form carries no zone mark.
    setenv("TZ", "XYZ-2", 1);
    tzset();
    EXPECT_EQ(kez_time_iso8601_tprint(time, Kez_Time_Zone::LOCAL), "2024-03-05T16:07:09.123");
    if (saved) setenv("TZ", saved_tz.c_str(), 1);
    else unsetenv("TZ");
    // The C library must read TZ again after it is restored, otherwise later tests in this process
    // could keep the two-hour offset.
    tzset();
}

// A data root with project "alpha": branch 1 "dev" with commits 1 to 5, branch 2 "feature" rooted at 5, then 6 on
// dev, 7 on feature, 8 on dev, 9 on feature.
class Cl_History : public Repository_Test {
protected:
    void SetUp() override {
        Repository_Test::SetUp();
        Kez_Project *alpha = test_create_project(db_, root(), 1, "alpha");
        Kez_Branch *dev = test_create_branch(*alpha, "dev", 0);
        for (uint32_t i = 1; i <= 5; i++) ASSERT_EQ(test_commit(*alpha, *dev, 1, {{tprint("d%.txt", i), 1}}), i);
        test_create_branch(*alpha, "feature", 5);
        // From here branches are looked up by id instead of through the dev pointer, which would
        // not survive branch storage that moves when the second branch is added.
        ASSERT_EQ(test_commit(*alpha, branch(1), 1, {{"d6.txt", 1}}), 6u);
        ASSERT_EQ(test_commit(*alpha, branch(2), 1, {{"f7.txt", 1}}), 7u);
        ASSERT_EQ(test_commit(*alpha, branch(1), 1, {{"d8.txt", 1}}), 8u);
        ASSERT_EQ(test_commit(*alpha, branch(2), 1, {{"f9.txt", 1}}), 9u);
    }
    Kez_Project &alpha() { return db_.projects[0]; }
    // Branch ids start at 1 and follow creation order, hence the index id - 1. An id without a
    // branch must not be passed.
    Kez_Branch &branch(uint32_t id) { return alpha().branch_db.branches[id - 1]; }

    Kez_Project_Db db_;
};

TEST_F(Cl_History, TheClosestCommonChangelist) {
    // From 8 the history runs 8, 6, 5, and feature starts at 5, so 5 is the newest changelist they
    // share.
    EXPECT_EQ(kez_project_find_closest_cl_id(alpha(), 8, 2), 5u);
    EXPECT_EQ(kez_project_find_closest_cl_id(alpha(), 9, 1), 5u);
    EXPECT_EQ(kez_project_find_closest_cl_id(alpha(), 8, 1), 8u);
    // There is no branch 3, and 0 reports that nothing was found.
    EXPECT_EQ(kez_project_find_closest_cl_id(alpha(), 8, 3), 0u);
    // What a changelist merged belongs to its history.
    ASSERT_EQ(test_commit(alpha(), branch(2), 1, {{"f10.txt", 1}}, {{8, Kez_Merge_Type::FULL}}), 10u);
    // Before the merge the answer for feature was 5. Now 10 has taken in 8 in full, so 8 on dev is
    // nearer.
    EXPECT_EQ(kez_project_find_closest_cl_id(alpha(), 10, 1), 8u);
    // A chain that does not go back (a damaged cl.db) ends the walk.
    alpha().cl_db.cl_entries[6].prev_committed_cl_id = 9;
    // Entry 7, at index 6, is itself on feature, so the answer is found before its broken link
    // matters.
    EXPECT_EQ(kez_project_find_closest_cl_id(alpha(), 7, 2), 7u);
    // Feature's chain is 10, 9, 7, and 7 now points forward to 9 instead of back to 5. The walk
    // has to stop there, or it would circle between 9 and 7; 5 is never reached, so the result is
    // 0.
    EXPECT_EQ(kez_project_find_closest_cl_id(alpha(), 8, 2), 0u);
}

TEST_F(Cl_History, TheMergedTableHoldsTheWorkspacesHistory) {
    Kez_Workspace workspace;
    std::unordered_map<uint32_t, bool> merged;
    // Entries sit at index id - 1, so these are changelists 3 and 8: one inside the history of 9
    // and one outside it.
    Kez_Changelist_Entry *checked[] = {&alpha().cl_db.cl_entries[2], &alpha().cl_db.cl_entries[7]};
    kez_project_build_merged_table(alpha(), workspace, merged, checked);
    EXPECT_TRUE(merged.empty());  // no current changelist: nothing

    workspace.current_cl_id = 9;
    kez_project_build_merged_table(alpha(), workspace, merged, checked);
    for (uint32_t id : {1, 2, 3, 4, 5, 7, 9}) EXPECT_TRUE(merged.contains(id)) << id;
    // 6 and 8 were committed to dev after feature branched off at 5. Being passed in the checked
    // list does not put 8 into the table.
    for (uint32_t id : {6, 8}) EXPECT_FALSE(merged.contains(id)) << id;
}

TEST_F(Cl_History, TheClientResolvesReferencesAndThenTags) {
    Kez_Client client;
    // After the move the fixture's own alpha() would look into the emptied db_, so the local alpha
    // below hides it and refers to the client's project.
    client.project_db = std::move(db_);
    client.workspace.project_id = 1;
    client.workspace.branch_id = 1;
    client.workspace.current_cl_id = 6;
    Kez_Project &alpha = client.project_db.projects[0];
    kez_project_add_tag(alpha, 4, "Release-1");
    kez_project_add_tag(alpha, 3, "12");  // not a valid name, but a tag all the same: a reference comes first

    // The tag was added as "Release-1", so tag lookup ignores case.
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "release-1", nullptr), 4u);
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "head", nullptr), 8u);
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "current", nullptr), 6u);
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "*7", nullptr), 7u);
    // Only the changelist number is returned; the revision part is dropped.
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "2:1", nullptr), 2u);
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "12", nullptr), 3u);  // no changelist 12: the tag
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "nothing", nullptr), 0u);
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "head", &alpha), 8u);

    // Another project: no branch keywords, its own tags.
    Kez_Project other;
    other.data.id = 2;
    kez_project_add_cl_entry(other, test_entry(3));
    kez_project_add_tag(other, 2, "head");
    // If the branch keyword applied here the result would be 8, from dev. The value 2 shows that
    // "head" was looked up as a tag of the other project.
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "head", &other), 2u);
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "3", &other), 3u);
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "release-1", &other), 0u);

    // A workspace without its branch resolves no reference, but still finds tags of its project.
    client.workspace.branch_id = 7;
    // Changelist 5 exists in the project, yet even a plain number fails once the workspace's
    // branch cannot be found.
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "5", nullptr), 0u);
    EXPECT_EQ(kez_client_get_cl_id_from_string(client, "release-1", nullptr), 4u);
}

// Changelist 1234 of project "alpha", branch "dev": revision 1 of 1 by ann, committed at 2024-03-05 14:07:09.123 UTC,
// comment "hello", adding a.txt and deleting b.txt (added by 1233), merging 1234 in full and cherry-picking 77; and
// shelf 1235 with one revision.
class Cl_Print : public Repository_Test {
protected:
    void SetUp() override {
        Repository_Test::SetUp();
        kez_user_db_add(users_, {1, Kez_User_Role::NORMAL, "ann@example.com", "ann", 0});
        Kez_Project *alpha = test_create_project(db_, root(), 1, "alpha");
        Kez_Branch *dev = test_create_branch(*alpha, "dev", 0);
        // Seeding an entry for 1232 makes the next changelist 1233, so the numbers are large
        // enough to show the dotted form in the output.
        kez_project_add_cl_entry(*alpha, test_entry(1232, 1));
        ASSERT_EQ(test_commit(*alpha, *dev, 1, {{"b.txt", 3}}), 1233u);
        const uint32_t b_id = kez_project_get_asset_id(*alpha, "b.txt", true);

        // Built by hand rather than with test_commit, because the exact output needs a fixed time,
        // comment and merge list. The fields are filled in first, then the changelist is saved,
        // marked committed in the project and applied to the branch's assets.
        Kez_Changelist *cl = kez_project_create_cl(*alpha, *dev, 1);
        ASSERT_TRUE(cl);
        ASSERT_EQ(cl->id, 1234u);
        cl->state = Kez_Changelist_State::COMMITTED;
        cl->num_revisions = 1;
        cl->commit_time = timestamp_from_unix(1'709'647'629, 123'000'000);
        cl->committed_revision = test_make_revision(*alpha, 1, 1, {{"a.txt", 5}});
        cl->committed_revision.comment = "hello";
        Kez_Asset_Change deleted;
        deleted.asset_id = b_id;
        deleted.type = Kez_Asset_Change_Type::DEL;
        cl->committed_revision.changes.push_back(deleted);
        cl->committed_revision.merges = {{1234, Kez_Merge_Type::FULL}, {77, Kez_Merge_Type::CHERRY_PICK}};
        ASSERT_TRUE(kez_project_save_cl(*alpha, *cl));
        kez_project_set_cl_committed(*alpha, *cl);
        kez_asset_db_update_from_cl(dev->asset_db, *cl);

        // User 9 is not in users_, which lets the shelf cover the unknown user line.
        Kez_Changelist *shelf = kez_project_create_cl(*alpha, *dev, 9);
        shelf->state = Kez_Changelist_State::SHELVED;
        shelf->num_revisions = 1;
        Kez_Changelist_Revision revision = test_make_revision(*alpha, 1, 9, {{"Docs/Notes.md", 2}});
        revision.comment = "two\nlines";
        revision.shelve_time = timestamp_from_unix(1'709'647'630);
        ASSERT_TRUE(kez_project_save_cl(*alpha, *shelf));
        ASSERT_TRUE(kez_project_save_cl_revision(*alpha, *shelf, revision));
        // Drops whatever the setup logged, so a test can require that printing itself logs
        // nothing.
        log_.clear();
    }
    Kez_Project &alpha() { return db_.projects[0]; }
    Kez_Branch &dev() { return alpha().branch_db.branches[0]; }
    std::string print(Kez_Shelf_Id shelf_id, Kez_Workspace *workspace = nullptr, bool expect = true) {
        String_Builder sb;
        // The expected result is checked here, and the text is returned even on failure so that
        // callers can also require it to be empty.
        EXPECT_EQ(kez_project_print_cl(alpha(), dev(), workspace, shelf_id, true, users_, sb), expect);
        return sb.take();
    }

    Kez_Project_Db db_;
    Kez_User_Db users_;
};

TEST_F(Cl_Print, ACommittedChangelistByteForByte) {
    // The number before the comment is its length, 5 for "hello", so a reader can tell where a
    // comment with line breaks ends. Merges use dotted numbers, unlike the header, (CP) marks a
    // cherry-pick, and no line break follows the dashes.
    const std::string expected = "Changelist: 1234\nRevision: 1/1\nState: Committed\nProject: alpha\nBranch: dev\n"
                                 "User: ann <ann@example.com>\nTime: 2024-03-05T14:07:09.123Z\nComment: 5:hello\n"
                                 "Changes: 2\n+ a.txt\n- b.txt\nMerges: 1.234, 77 (CP)\n----";
    EXPECT_EQ(print({1234, 0}), expected);
    EXPECT_EQ(print({1234, 1}), expected);  // the committed revision's own number
    EXPECT_TRUE(log_.lines.empty()) << log_.text();

    // The workspace's own spelling of a file it holds.
    Kez_Workspace workspace;
    // The match is made through the asset id, so the differing case of the name does not matter.
    // b.txt is not in the workspace and keeps the repository's name.
    test_add_ws_file(workspace, "A.TXT", kez_project_get_asset_id(alpha(), "a.txt", true));
    EXPECT_NE(print({1234, 0}, &workspace).find("\n+ A.TXT\n- b.txt\n"), std::string::npos);
}

TEST_F(Cl_Print, ShelvesUnknownUsersAndFailures) {
    // The comment length 9 counts the line break: 3 + 1 + 5. The new folder Docs/ is a change of
    // its own, which is why one file gives two changes.
    EXPECT_EQ(print({1235, 1}), "Changelist: 1235\nRevision: 1/1\nState: Shelved\nProject: alpha\nBranch: dev\n"
                                "User: [user:9] (unknown)\nTime: 2024-03-05T14:07:10.000Z\nComment: 9:two\nlines\n"
                                "Changes: 2\n+ Docs/\n+ Docs/Notes.md\n----");

    // Revision 0 means the committed revision, which a shelf does not have, so a shelf must be
    // printed with an explicit revision number.
    EXPECT_EQ(print({1235, 0}, nullptr, false), "");
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Cannot print [cl:1.235], couldnt load specific revision"))
        << log_.text();
    EXPECT_EQ(print({1235, 2}, nullptr, false), "");
    EXPECT_EQ(print({5000, 0}, nullptr, false), "");
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Cannot print [cl:5.000], couldn't find it in project alpha"))
        << log_.text();
}

} // namespace
