// Storage figures: where a reported size change of a file under a server folder or a metadata folder is counted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Kez_Project.h"
#include "Kez_Storage_Stats.h"
#include "test_support.h"

namespace {

// The figure a case expects to change; the project figures come last.
enum class Figure { METADATA, LOG, CRASHDUMP, OTHER, PROJECT_METADATA, PROJECT_DATA, PROJECT_TEMP, PROJECT_OTHER };

TEST(StorageStatsDelta, EachPathCountsUnderOneFigure) {
    struct Case {
        std::string path;  // below the root
        Figure figure;
        size_t project_index = 0;  // for the project figures
    };
    const Case cases[] = {
        {"logs/log.txt", Figure::LOG},
        {"crashdumps/a/b.dmp", Figure::CRASHDUMP},
        {"journal.current", Figure::METADATA},
        {"kez_server.cfg", Figure::METADATA},
        {"ssl_certificate.pem", Figure::METADATA},
        {"notes.txt", Figure::OTHER},
        {"x.bcl", Figure::OTHER},  // the part after the last '.' is "bcl"
        {"manifest", Figure::METADATA},
        {"temp/x", Figure::OTHER},
        {"0/x.db", Figure::OTHER},
        {"abc/x.db", Figure::OTHER},
        {"4294967296/x.db", Figure::OTHER},  // beyond a u32: not a project folder
        {"7/cls/00a/12/3/0", Figure::PROJECT_DATA, 6},
        {"7/cls/00a/12/3/+12", Figure::PROJECT_DATA, 6},
        {"7/cls/00a/12/cl", Figure::PROJECT_METADATA, 6},
        {"7/cls/00a/12/3/cl_revision", Figure::PROJECT_METADATA, 6},
        {"7/cls/00a/12/3/notes", Figure::PROJECT_OTHER, 6},
        {"7/cls/0", Figure::PROJECT_OTHER, 6},  // a chunk lies in a revision folder, not in "cls/" itself
        {"7/cls", Figure::PROJECT_OTHER, 6},
        {"7/2/temp/x", Figure::PROJECT_TEMP, 6},
        {"7/2/temporary.db", Figure::PROJECT_TEMP, 6},  // the path inside the branch begins with "temp"
        {"7/2/asset.db", Figure::PROJECT_METADATA, 6},
        {"7/2/readme", Figure::PROJECT_OTHER, 6},
        {"7/ 2/branch_info", Figure::PROJECT_METADATA, 6},  // leading spaces read as a number
        {"7/asset_path.db", Figure::PROJECT_METADATA, 6},
        {"7/misc/x.cfg", Figure::PROJECT_METADATA, 6},
        {"7/misc/x.bin", Figure::PROJECT_OTHER, 6},
        {" 3/branch.db", Figure::PROJECT_METADATA, 2},
        {"1/x.txt", Figure::PROJECT_OTHER, 0},
    };
    const std::string root = "/srv/kez/";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Kez_Storage_Stats stats;
        stats.project_stats.resize(2);
        kez_storage_stats_add_delta_size(&stats, root, root + c.path, 5);
        Kez_Storage_Stats expected;
        bool in_project = c.figure >= Figure::PROJECT_METADATA;
        expected.project_stats.resize(std::max<size_t>(2, in_project ? c.project_index + 1 : 0));
        Kez_Project_Storage_Stats &p = expected.project_stats[c.project_index];
        switch (c.figure) {
        case Figure::METADATA: expected.metadata_bytes = 5; break;
        case Figure::LOG: expected.log_bytes = 5; break;
        case Figure::CRASHDUMP: expected.crashdump_bytes = 5; break;
        case Figure::OTHER: expected.other_bytes = 5; break;
        case Figure::PROJECT_METADATA: p.metadata_bytes = 5; break;
        case Figure::PROJECT_DATA: p.data_bytes = 5; break;
        case Figure::PROJECT_TEMP: p.temp_bytes = 5; break;
        case Figure::PROJECT_OTHER: p.other_bytes = 5; break;
        }
        EXPECT_EQ(expected, stats);
    }
}

TEST(StorageStatsDelta, ZeroChangesAndPathsOutsideTheRootAreIgnoredAndFiguresGoNegative) {
    Kez_Storage_Stats stats;
    kez_storage_stats_add_delta_size(&stats, "/srv/kez/", "/srv/kez/7/cls/001/300/0", 0);
    kez_storage_stats_add_delta_size(&stats, "/srv/kez/", "/srv/other/7/cls/001/300/0", 10);
    kez_storage_stats_add_delta_size(&stats, "/srv/kez/", "/SRV/kez/notes.txt", 10);
    EXPECT_EQ(Kez_Storage_Stats{}, stats);

    // A deletion of a file never counted makes its figure negative; the growth keeps earlier entries.
    kez_storage_stats_add_delta_size(&stats, "/srv/kez/", "/srv/kez/2/cls/001/300/1", 100);
    kez_storage_stats_add_delta_size(&stats, "/srv/kez/", "/srv/kez/3/cls/001/300/1", -40);
    kez_storage_stats_add_delta_size(&stats, "/srv/kez/", "/srv/kez/2/cls/001/300/1", -30);
    ASSERT_EQ(3u, stats.project_stats.size());
    EXPECT_EQ(0, stats.project_stats[0].data_bytes);
    EXPECT_EQ(70, stats.project_stats[1].data_bytes);
    EXPECT_EQ(-40, stats.project_stats[2].data_bytes);

    // The project rule on its own, as the maintenance purge calls it.
    Kez_Project_Storage_Stats project;
    kez_project_storage_stats_add_delta_size(&project, "cls/001/300/0", -7);
    kez_project_storage_stats_add_delta_size(&project, "branch.db", 3);
    EXPECT_EQ((Kez_Project_Storage_Stats{3, -7, 0, 0}), project);
}

void write_bytes(const std::string &path, size_t count) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, std::string(count, 'x'));
}

TEST(StorageStatsWalk, RootFigures) {
    Temp_Dir dir;
    const std::string &root = dir.path();
    write_bytes(root + "logs/log.txt", 100);
    write_bytes(root + "crashdumps/a/b.dmp", 50);
    write_bytes(root + "journal.current", 7);
    write_bytes(root + "notes.txt", 3);
    write_bytes(root + "temp/one", 9);
    write_bytes(root + "x.bcl", 11);  // ends with "cl": metadata for the walk (a size change would say other)
    write_bytes(root + "1/cls/001/300/0", 1000);  // no project list: an ordinary folder
    std::filesystem::create_symlink(root + "notes.txt", root + "link.db");  // links are not counted

    Kez_Storage_Stats stats;
    stats.log_bytes = 999;
    kez_determine_storage_usage(&stats, root, nullptr);
    EXPECT_EQ((Kez_Storage_Stats{18, 100, 50, 1012, {}}), stats);
    EXPECT_EQ(1180, kez_storage_stats_get_total_bytes(stats));

    // Without the trailing '/' the same; a file the caller names is left out.
    std::vector<std::string> skipped = {root + "journal.current"};
    std::string without_slash = root.substr(0, root.size() - 1);
    kez_determine_storage_usage(&stats, without_slash, nullptr, skipped);
    EXPECT_EQ((Kez_Storage_Stats{11, 100, 50, 1012, {}}), stats);
}

TEST(StorageStatsWalk, ProjectFolders) {
    Temp_Dir dir;
    const std::string &root = dir.path();
    Kez_Project_Db db;
    db.projects.resize(2);
    db.projects[0].branch_db.branches.resize(1);
    write_bytes(root + "project.db", 5);
    write_bytes(root + "1/cl.db", 10);
    write_bytes(root + "1/readme", 1);
    write_bytes(root + "1/cls/004/1234/cl", 20);
    write_bytes(root + "1/cls/004/1234/1/manifest", 30);
    write_bytes(root + "1/cls/004/1234/1/0", 400);
    write_bytes(root + "1/cls/004/1234/1/-12", 500);
    write_bytes(root + "1/cls/004/1234/1/notes", 2);
    write_bytes(root + "1/1/branch_info", 12);
    write_bytes(root + "1/1/temp/a/b", 60);
    write_bytes(root + "1/1/other/x.db", 7);
    write_bytes(root + "1/2/branch_info", 8);  // beyond the project's branches: other
    write_bytes(root + "1/misc/x.db", 3);
    write_bytes(root + "2/x", 4);
    write_bytes(root + "3/cl.db", 6);  // beyond the project list: other bytes of the root
    write_bytes(root + "0/cl.db", 2);

    Kez_Storage_Stats stats;
    stats.project_stats.resize(5);
    kez_determine_storage_usage(&stats, root, &db);
    ASSERT_EQ(2u, stats.project_stats.size());
    EXPECT_EQ((Kez_Project_Storage_Stats{10 + 20 + 30 + 12, 900, 60, 1 + 2 + 7 + 8 + 3}), stats.project_stats[0]);
    EXPECT_EQ((Kez_Project_Storage_Stats{0, 0, 0, 4}), stats.project_stats[1]);
    EXPECT_EQ(5, stats.metadata_bytes);
    EXPECT_EQ(8, stats.other_bytes);
    EXPECT_EQ(1053, kez_project_stats_get_total_bytes(stats.project_stats[0]));
}

TEST(StorageStatsDisk, SpaceOfAFolderAndAFailure) {
    Temp_Dir dir;
    Kez_Disk_Space space = os_get_disk_space(dir.path());
    EXPECT_TRUE(space.success);
    EXPECT_GT(space.total_bytes, 0);
    EXPECT_GE(space.total_bytes, space.free_bytes);
    Kez_Disk_Space failed = os_get_disk_space(dir.path() + "missing/");
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(0, failed.free_bytes);
    EXPECT_EQ(0, failed.total_bytes);
}

} // namespace
