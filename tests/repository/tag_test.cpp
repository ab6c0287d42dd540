// Tags: the name rule, the changelist index kept by adding and removing, and tag.db.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kez_Tag.h"
#include "repository_test_fixture.h"

namespace {

// Checks which tag names are allowed, how a project's tag list and its index by changelist change
// together, and how both come back from tag.db. Tests change tags through the project functions
// and then look from the changelist side through tags_of, which copies the names into a vector
// that can be compared and does not depend on the project's storage. A second project given the
// same path shows what was really saved.
std::vector<std::string> tags_of(const Kez_Project &project, uint32_t cl_id) {
    std::span<const std::string> names = kez_project_get_cl_tags(project, cl_id);
    return {names.begin(), names.end()};
}

TEST(Tag_Names, TheNameRule) {
    // Refused are the reserved words in any case, an empty name, a leading '*', control bytes
    // including 0x7F, and digits that read as a number or a pair such as "12:3".
    for (const char *name : {"HEAD", "Latest", "stable", "current", "", "*x", "*", "1234", "1.234", "1_234", "12:3",
                             "0:1", ":1", "tab\there", "line\nbreak", "del\x7f", "esc\x1b[31m"}) {
        EXPECT_FALSE(kez_tag_name_is_valid(name)) << '"' << name << '"';
    }
    // "0", "00" and "4294967296" pass although "1234" does not: zero and a value beyond 32 bits
    // are not refused as numbers. A '*' matters only at the start.
    for (const char *name : {"Current2", "heads", "0", "00", "release-1", "v1.2-beta", "12a", "x*", "été",
                             "4294967296"}) {
        EXPECT_TRUE(kez_tag_name_is_valid(name)) << '"' << name << '"';
    }
}

class Tags : public Repository_Test {};

TEST_F(Tags, TheIndexFollowsAddsAndRemovals) {
    Kez_Project &p = project();
    kez_project_add_tag(p, 7, "Release");
    kez_project_add_tag(p, 7, "Beta");
    kez_project_add_tag(p, 9, "Other");
    EXPECT_EQ(tags_of(p, 7), (std::vector<std::string>{"Release", "Beta"}));

    // Removing ignores case and returns the changelist that carried the tag, or 0 if no tag has
    // that name.
    EXPECT_EQ(kez_project_remove_tag(p, "release"), 7u);
    EXPECT_EQ(tags_of(p, 7), (std::vector<std::string>{"Beta"}));
    EXPECT_EQ(kez_project_remove_tag(p, "release"), 0u);
    EXPECT_EQ(kez_project_remove_tag(p, "Beta"), 7u);
    EXPECT_TRUE(tags_of(p, 7).empty());
    // The last removal erases the changelist's index entry instead of leaving an empty list
    // behind.
    EXPECT_FALSE(p.tag_db.cl_tags.contains(7));
    ASSERT_EQ(p.tag_db.tags.size(), 1u);
    EXPECT_EQ(p.tag_db.tags[0].name, "Other");
    EXPECT_EQ(log_.assertions(), 0);
}

TEST_F(Tags, NamesAreFoundByTheirCaseInsensitiveKey) {
    Kez_Project &p = project();
    kez_project_add_tag(p, 40, "Release-1");
    // Tag keys fold letters beyond ASCII too, so "été" finds this tag. Project and user names do
    // not.
    kez_project_add_tag(p, 41, "ÉTÉ");
    EXPECT_EQ(kez_project_get_cl_with_tag(p, "release-1"), 40u);
    EXPECT_EQ(kez_project_get_cl_with_tag(p, "été"), 41u);
    EXPECT_EQ(kez_project_get_cl_with_tag(p, "release"), 0u);
    // A moved tag goes to the end of the list; the first in list order wins.
    EXPECT_EQ(kez_project_remove_tag(p, "RELEASE-1"), 40u);
    kez_project_add_tag(p, 42, "release-1");
    EXPECT_EQ(kez_project_get_cl_with_tag(p, "Release-1"), 42u);
}

TEST_F(Tags, TagDbStoresNamesAndChangelistsOnly) {
    Kez_Project &p = project();
    // Written by hand: the stored form has no key, which is made again on load.
    const std::string path = p.path + "tag.db";
    // Each tag is the name's length in bytes, the name and the changelist. "Ünïcode tag" has 11
    // characters, but two of them take two bytes each, hence 13.
    write_file(path, "dv = 9\ntag_db\n tags = 2\n  7:Release:7:\n  13:Ünïcode tag:9:\n");
    ASSERT_TRUE(kez_project_load_tag_db(p));
    ASSERT_EQ(p.tag_db.tags.size(), 2u);
    EXPECT_EQ(p.tag_db.tags[1].name, "Ünïcode tag");
    EXPECT_EQ(p.tag_db.tags[1].name_norm, "ünïcode tag");
    EXPECT_EQ(tags_of(p, 7), (std::vector<std::string>{"Release"}));

    kez_project_add_tag(p, 9, "Beta");
    ASSERT_TRUE(kez_project_save_tag_db(p));
    const std::string saved = read_file(path);
    // Neither the key's field name nor its lower-case text may reach the file.
    EXPECT_EQ(saved.find("name_norm"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("ünïcode"), std::string::npos) << saved;

    Kez_Project again;
    again.path = p.path;
    ASSERT_TRUE(kez_project_load_tag_db(again));
    ASSERT_EQ(again.tag_db.tags.size(), 3u);
    EXPECT_EQ(again.tag_db.tags[2].name, "Beta");
    EXPECT_EQ(tags_of(again, 9), (std::vector<std::string>{"Ünïcode tag", "Beta"}));
    EXPECT_TRUE(log_.lines.empty()) << log_.text();
}

TEST_F(Tags, MissingDamagedAndOlderFiles) {
    Kez_Project &p = project();
    EXPECT_TRUE(kez_project_load_tag_db(p));
    EXPECT_TRUE(p.tag_db.tags.empty());
    EXPECT_FALSE(file_exists(p.path + "tag.db"));
    EXPECT_TRUE(log_.lines.empty()) << log_.text();

    const std::string path = p.path + "tag.db";
    Kez_Tag_Db old;
    // The key is left empty here, so finding "old" after the load shows that an upgrade builds the
    // keys as well.
    old.tags.push_back({"Old", "", 3});
    write_old_text(path, 8, old, "tag_db");
    ASSERT_TRUE(kez_project_load_tag_db(p));
    EXPECT_EQ(kez_project_get_cl_with_tag(p, "old"), 3u);
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, "Loaded file " + path + " and upgraded it from data version 8 to 9"))
        << log_.text();
    EXPECT_EQ(dv_of(path), 9u);

    // Three tags are announced, but only one good entry comes before the broken line. That good
    // one must be dropped too.
    write_file(path, "dv = 9\ntag_db\n tags = 3\n  4:Kept:5:\n  broken\n");
    log_.clear();
    EXPECT_FALSE(kez_project_load_tag_db(p));
    EXPECT_NE(log_.text().find(path + " is damaged at byte "), std::string::npos) << log_.text();
    EXPECT_EQ(kez_project_get_cl_with_tag(p, "kept"), 0u) << "nothing of a damaged file is taken";
}

TEST_F(Tags, LoadingAProjectLoadsItsTags) {
    Kez_Project &p = project();
    kez_project_add_tag(p, 2, "Gold");
    ASSERT_TRUE(kez_project_save_tag_db(p));
    Kez_Project loaded;
    kez_project_load(loaded, p.path);
    EXPECT_EQ(kez_project_get_cl_with_tag(loaded, "GOLD"), 2u);
}

} // namespace
