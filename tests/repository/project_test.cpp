// Projects of a data root: project.db and its upgrade, ids and fillers, look-ups, states, the memory estimate, and a
// project's files saved and loaded again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Dv_Upgrade.h"
#include "repository_test_fixture.h"

namespace {

// Takes project records through load, add, look-up, state change, memory estimate and save, and
// often loads a second database to show that the disk holds what memory held. The project with id
// n sits at index n - 1 of the list, so ids start at 1 and the tests index db_.projects directly.
// db_ starts empty in each test, because the framework builds a new fixture object for each one.
class Project : public Repository_Test {
protected:
    // The project stays outside db_ until it is passed to an add. Fields other than id and name
    // keep their defaults.
    Kez_Project make(uint32_t id, std::string name) {
        Kez_Project project;
        project.data.id = id;
        project.data.name = std::move(name);
        return project;
    }
    Kez_Project_Db db_;
};

TEST_F(Project, ADataRootWithoutProjectDbHasNoProjectsAndWritesNothing) {
    // A missing file is a successful load of no projects, unlike a damaged one, which fails.
    EXPECT_TRUE(kez_project_db_load(db_, root()));
    EXPECT_TRUE(db_.projects.empty());
    EXPECT_FALSE(file_exists(root() + "project.db"));
    EXPECT_TRUE(log_.lines.empty()) << log_.text();
}

TEST_F(Project, AVersion8ProjectDbIsUpgradedAndWrittenBack) {
    std::vector<Kez_Project_Data__dv8> old_records = {{1, Kez_Project_State::ACTIVE, "Game", 7},
                                                      {2, Kez_Project_State::INACTIVE, "Tools", 0}};
    write_old_text(root() + "project.db", 8, old_records, "projects");

    ASSERT_TRUE(kez_project_db_load(db_, root()));
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO,
                         "Loaded file " + root() + "project.db and upgraded it from data version 8 to 9"));
    // The file on disk must carry the new version too, or each later load would repeat the
    // upgrade.
    EXPECT_EQ(dv_of(root() + "project.db"), KEZ_DATA_VERSION);
    ASSERT_EQ(db_.projects.size(), 2u);
    EXPECT_EQ(db_.projects[0].data.name, "Game");
    EXPECT_EQ(db_.projects[0].data.permissions, 7u);
    // The old records hold no build flags, so the upgraded project starts with an empty list.
    EXPECT_TRUE(db_.projects[0].data.build_flags.empty());
    EXPECT_EQ(db_.projects[1].data.state, Kez_Project_State::INACTIVE);
    // The path is not among the old values: the load makes it from the root and the id, here 2
    // giving "2/".
    EXPECT_EQ(db_.projects[1].path, root() + "2/");

    // The second load reads the rewritten file in the current format, so equal data shows that the
    // upgrade lost nothing on its way to disk.
    Kez_Project_Db again;
    ASSERT_TRUE(kez_project_db_load(again, root()));
    ASSERT_EQ(again.projects.size(), 2u);
    EXPECT_EQ(again.projects[1].data, db_.projects[1].data);
}

TEST_F(Project, DamagedProjectDbsFailTheLoadAndAddNothing) {
    // The same bad id is tried under both versions because they take different routes: version 9
    // fails in the plain reader, version 8 in the upgrade, and each has its own message.
    write_file(root() + "project.db", "dv = 9\nprojects = 1\n id = x\n");
    EXPECT_FALSE(kez_project_db_load(db_, root()));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to deserialize project db"));
    write_file(root() + "project.db", "dv = 8\nprojects = 1\n id = x\n");
    EXPECT_FALSE(kez_project_db_load(db_, root()));
    EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, "Failed to load data from " + root() + "project.db"));
    EXPECT_TRUE(db_.projects.empty());
}

TEST_F(Project, AddingPastTheEndCreatesFillersAndAddingAFillerReplacesItsDataInPlace) {
    kez_project_db_add(db_, make(1, "one"));
    kez_project_db_add(db_, make(2, "two"));
    // Ids 3 and 4 do not exist yet. They are created as fillers so that id 5 lands at index 4.
    Kez_Project *fifth = kez_project_db_add(db_, make(5, "five"));
    ASSERT_EQ(db_.projects.size(), 5u);
    EXPECT_EQ(fifth, &db_.projects[4]);
    for (uint32_t id : {3u, 4u}) {
        const Kez_Project &filler = db_.projects[id - 1];
        EXPECT_EQ(filler.data.id, id);
        EXPECT_EQ(filler.data.state, Kez_Project_State::ACTIVE);
        EXPECT_TRUE(filler.data.name.empty());
        // A last of -1 below a first of 0 makes an empty range, so a filler has no changelists to
        // query.
        EXPECT_EQ(filler.cl_db.cl_ids_need_query.first, 0);
        EXPECT_EQ(filler.cl_db.cl_ids_need_query.last, -1);
    }
    // Fillers are saved as well. Leaving them out would bring back three records instead of five
    // and break the link between id and index.
    ASSERT_TRUE(kez_project_db_save(db_, root()));
    Kez_Project_Db loaded;
    ASSERT_TRUE(kez_project_db_load(loaded, root()));
    EXPECT_EQ(loaded.projects.size(), 5u);

    // The incoming project has no such path, so "kept/" surviving the add shows that only the data
    // member is replaced.
    db_.projects[3].path = "kept/";
    Kez_Project fourth = make(4, "four");
    fourth.data.build_flags.push_back({"build", "icon", 1, true, false});
    Kez_Project *stored = kez_project_db_add(db_, fourth);
    EXPECT_EQ(stored, &db_.projects[3]);
    EXPECT_EQ(stored->data, fourth.data);
    EXPECT_EQ(stored->path, "kept/");
    EXPECT_EQ(db_.projects.size(), 5u);
}

TEST_F(Project, LookUpsByIdAndByNameWithOnlyAsciiLettersFolded) {
    kez_project_db_add(db_, make(1, "alpha"));
    kez_project_db_add(db_, make(2, "\xC3\xA9t\xC3\xA9"));  // "été"
    kez_project_db_add(db_, make(3, "Alpha"));
    // Id 0 would fall before the first index and id 4 lies past the end of three projects. Both
    // give null.
    EXPECT_EQ(kez_project_db_get(db_, 0u), nullptr);
    EXPECT_EQ(kez_project_db_get(db_, 4u), nullptr);
    EXPECT_EQ(kez_project_db_get(db_, 2u), &db_.projects[1]);
    // "alpha" and "Alpha" fold to the same text, and the first in the list wins.
    EXPECT_EQ(kez_project_db_get(db_, "ALPHA"), &db_.projects[0]);
    EXPECT_EQ(kez_project_db_get(db_, "\xC3\xA9T\xC3\xA9"), &db_.projects[1]);
    EXPECT_EQ(kez_project_db_get(db_, "\xC3\x89T\xC3\x89"), nullptr);  // "ÉTÉ": not ASCII, not folded
    // The whole name has to match; a prefix is not enough.
    EXPECT_EQ(kez_project_db_get(db_, "alph"), nullptr);
}

TEST_F(Project, DeletedIsFinal) {
    kez_project_db_add(db_, make(1, "one"));
    kez_project_db_set_active(db_, 1, false);
    EXPECT_EQ(db_.projects[0].data.state, Kez_Project_State::INACTIVE);
    kez_project_db_set_active(db_, 1, true);
    EXPECT_EQ(db_.projects[0].data.state, Kez_Project_State::ACTIVE);
    // Only the first delete reports a change. The second finds the project already deleted, and id
    // 9 does not exist.
    EXPECT_TRUE(kez_project_db_del(db_, 1));
    EXPECT_FALSE(kez_project_db_del(db_, 1));
    EXPECT_FALSE(kez_project_db_del(db_, 9));
    // Reviving is tried by id through the database and then on the project itself. Both calls are
    // ignored without an assertion, as the count of 0 below confirms.
    kez_project_db_set_active(db_, 1, true);
    kez_project_set_state(db_.projects[0], Kez_Project_State::ACTIVE);
    EXPECT_EQ(db_.projects[0].data.state, Kez_Project_State::DELETED);
    EXPECT_EQ(kez_project_get_state_str_noalloc(db_.projects[0].data.state), "Deleted");

    Kez_Project other = make(2, "two");
    kez_project_set_state(other, Kez_Project_State::INACTIVE);
    EXPECT_EQ(kez_project_get_state_str_noalloc(other.data.state), "Inactive");
    EXPECT_EQ(log_.assertions(), 0);
    // Setting DELETED directly raises one assertion but is still carried out.
    kez_project_set_state(other, Kez_Project_State::DELETED);
    EXPECT_EQ(log_.assertions(), 1);
    EXPECT_EQ(other.data.state, Kez_Project_State::DELETED);
}

TEST_F(Project, TheMemoryEstimateIsComputedAgainAtMostEveryThreeSeconds) {
    // The clock is fixed so that the test alone decides how much time passes.
    clock_set(timestamp_from_unix(1'700'000'000));
    Kez_Project *project = kez_project_db_add(db_, make(1, "one"));
    Kez_Changelist cl;
    cl.id = 1;
    cl.revisions.resize(2);
    project->cl_db.cls_loaded[1] = cl;
    const int64_t first = kez_project_db_estimate_memory_usage(db_);
    // The estimate counts revisions: one loaded changelist with two of them gives twice the
    // revision size.
    EXPECT_EQ(first, 2 * int64_t(sizeof(Kez_Changelist_Revision)));

    db_.projects[0].cl_db.cls_loaded[2] = cl;
    // After two seconds the old figure is returned although the loaded data has doubled. One
    // second more reaches three, and the new count of four revisions shows.
    clock_advance(2);
    EXPECT_EQ(kez_project_db_estimate_memory_usage(db_), first);
    clock_advance(1);
    EXPECT_EQ(kez_project_db_estimate_memory_usage(db_), 2 * first);
}

TEST(Project_Ids, PrintingAndParsing) {
    EXPECT_EQ(kez_project_id_tprint(0), "[project:unknown]");
    EXPECT_EQ(kez_project_id_tprint(12), "[project:12]");
    // An expected 0 marks text that must be refused. The text has to be digits throughout, with no
    // sign or space, and fit in 32 bits: 4294967295 is the largest, and one more is refused.
    const std::pair<std::string_view, uint32_t> cases[] = {
        {"", 0}, {"abc", 0}, {"12a", 0}, {" 12", 0}, {"-1", 0}, {"+1", 0}, {"4294967296", 0}, {"12", 12},
        {"4294967295", 4294967295u},
    };
    for (const auto &[text, id] : cases) {
        EXPECT_EQ(kez_string_to_project_id(text), id) << text;
        // On failure this function returns the caller's default, 77 here, where the project form
        // above returns 0.
        EXPECT_EQ(kez_string_to_id(text, uint32_t{77}), id == 0 ? 77u : id) << text;
    }
    // The type of the default sets the type parsed, so a minus sign is accepted for a signed one.
    EXPECT_EQ(kez_string_to_id("-5", int64_t{1}), -5);
    EXPECT_EQ(kez_string_to_id("5x", int64_t{1}), 1);
    EXPECT_EQ(kez_string_to_id("9223372036854775807", int64_t{1}), INT64_MAX);
}

TEST_F(Project, FilesAreSavedAndLoadedAgainFolderByFolder) {
    Kez_Project *project = test_create_project(db_, root(), 1, "Game");
    Kez_Branch *main = test_create_branch(*project, "main", 0);
    ASSERT_NE(test_commit(*project, *main, 2, {{"Art/Hero.png", 10}}), 0u);
    ASSERT_NE(test_commit(*project, *main, 2, {{"Art/Hero.png", 12}, {"Readme.txt", 3}}), 0u);

    Kez_Project_Db loaded;
    ASSERT_TRUE(kez_project_db_load(loaded, root()));
    ASSERT_EQ(loaded.projects.size(), 1u);
    Kez_Project &again = loaded.projects[0];
    EXPECT_EQ(again.path, root() + "1/");
    EXPECT_EQ(again.cl_db.cl_entries, project->cl_db.cl_entries);
    EXPECT_EQ(again.cl_db.head_cl_id, 2u);
    // Folders take ids too: "Art" is 1, "Art/Hero.png" is 2 and "Readme.txt" is 3. The second
    // commit of Hero.png reuses its id.
    EXPECT_EQ(again.asset_path_db.last_asset_id, 3u);
    EXPECT_EQ(kez_project_get_asset_id(again, "art/hero.png", true), 2u);
    ASSERT_EQ(again.branch_db.branches.size(), 1u);
    EXPECT_EQ(again.branch_db.branches[0].data, main->data);
    EXPECT_EQ(again.branch_db.branches[0].info.head_cl_id, 2u);
    EXPECT_EQ(again.branch_db.branches[0].project_id, 1u);
    // Loading a project reads each branch's data and info but leaves the branch itself not loaded.
    EXPECT_EQ(again.branch_db.branches[0].load_state, Kez_Branch_Load_State::NOT_LOADED);
    EXPECT_EQ(log_.assertions(), 0);
}

TEST_F(Project, SavingTriesEveryFileAndReportsAFailure) {
    Kez_Project *project = test_create_project(db_, root(), 1, "Game");
    test_create_branch(*project, "main", 0);
    // The new path leaves the asset path database with something to save, which the dirty flag
    // below reports on.
    kez_project_assign_asset_path(*project, "a.txt");
    // Removed first, so that finding it afterwards proves this save wrote it.
    std::filesystem::remove(project->path + "branch.db");
    std::filesystem::remove(project->path + "cl.db");
    // A folder that is not empty now stands where cl.db belongs, so the file cannot be written
    // there.
    std::filesystem::create_directories(project->path + "cl.db/blocked");
    EXPECT_FALSE(kez_project_save(*project));
    // The files around the one that failed were written all the same.
    EXPECT_FALSE(project->asset_path_db.is_dirty);
    EXPECT_TRUE(file_exists(project->path + "branch.db"));
}

} // namespace
