// Maintenance in the test's own process: what a task collects (types in order, the age cutoffs, the current log,
// the branches' temporary folders), how it runs (a slice per tick, resuming where the deadline stopped it, files that
// cannot be deleted, the storage figures, the arena given back), the MAINTENANCE request through the dispatcher and
// the task a server starts after upgrading its data version.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Changelist.h"
#include "Kez_Maintenance.h"
#include "Kez_Manifest.h"
#include "Kez_Server.h"
#include "Kez_Storage_Stats.h"
#include "Kez_Utils.h"
#include "Runtime/Arena.h"
#include "repository_fixture.h"
#include "server_dispatch_fixture.h"

namespace {

using Error = Kez_Command_Error;
using Purge = Kez_Purge::Type;
using Role = Kez_User_Role;
using State = Kez_Connection_State;
using Type = Kez_Command_Type;

// The clock stands still at the start of the test (monotonic 1000 s); a tick's deadline is set by each test.
class Maintenance_Test : public Server_Dispatch_Test {
protected:
    void SetUp() override {
        Server_Dispatch_Test::SetUp();
        if (HasFatalFailure()) return;
        clock_set(timestamp_now(), 1000);
        admin_ = add_user(Role::ADMIN, "admin@kez.test");
        admin_connection_ = open(State::AUTHENTICATED, admin_);
        for (const char *name : {"Game", "Tools"}) {
            Kez_Project_Data data;
            data.name = name;
            ASSERT_EQ(Error::NONE, kez_server_create_project(&server(), admin_connection_, data).error);
        }
        ASSERT_EQ(Error::NONE, kez_server_create_branch(&server(), admin_connection_, project(1), "feature", 0,
                                                        Kez_Branch_State::ACTIVE, true)
                                   .error);
    }

    Kez_Project &project(uint32_t id) { return *kez_server_get_project(server(), id); }
    std::string path(const std::string &relative) { return folder_ + relative; }
    // A file of `size` bytes last modified `age` seconds before the test's clock (negative: in the future).
    void put(const std::string &relative, int64_t size, double age = 60) {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        write_file(path(relative), std::string(static_cast<size_t>(size), 'x'));
        int64_t seconds = 0, nanoseconds = 0;
        timestamp_to_unix(timestamp_add_seconds(timestamp_now(), -age), &seconds, &nanoseconds);
        const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path(relative).c_str(), times, 0)) << relative;
    }
    // The branch temporary files of the fixture: two in Game/dev, one in a subfolder of it, one in Tools/dev, none in
    // Game/feature (which has no temp/ folder), and one in the server's own temp/.
    void put_temporary_files() {
        put("1/1/temp/a.tmp", 100);
        put("1/1/temp/b.tmp", 20);
        put("1/1/temp/sub/c.tmp", 7);
        put("2/1/temp/d.tmp", 3);
        put("temp/keep.txt", 5);
    }
    static std::vector<std::string> entry_paths(const Kez_Purge &purge) {
        std::vector<std::string> paths;
        for (const Kez_Purge_Entry &entry : purge.entries) paths.emplace_back(entry.relative_file_path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    std::vector<std::string> logs_folder() {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path("logs")))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    Kez_Maintenance &task() { return server().maintenance; }
    // The responses among what a pass sent (notifications of users added meanwhile are left out).
    std::vector<Kez_Command_Response> responses(Kez_Connection *connection) {
        std::vector<Kez_Command_Response> found;
        for (Kez_Network_Message &message : pass(connection))
            if (message.type == Kez_Network_Message_Type::RESPONSE) found.push_back(std::move(message.response));
        return found;
    }
    void start(int64_t age, std::vector<Purge> types) { task() = kez_maintenance_create(&server(), age, types); }
    // One tick's slice with the deadline `seconds_left` ahead (0 or less: already passed).
    void tick(double seconds_left = 1000) {
        app->frame_end_time = monotonic_seconds() + seconds_left;
        kez_maintenance_process(&task(), &server().stats.storage_stats);
    }
    // The figures as a walk of the folder finds them now, taken as the server's own.
    void count_storage_afresh() {
        kez_log_flush(&server().logger_data);
        Kez_Storage_Stats walked;
        kez_determine_storage_usage(&walked, server().path, &server().project_db);
        server().stats.storage_stats = walked;
    }

    uint32_t admin_ = 0;
    Kez_Connection *admin_connection_ = nullptr;
};

TEST_F(Maintenance_Test, LogAndTempRunInOrderAndLeaveOnlyWhatTheyMustKeep) {
    put_temporary_files();
    put("logs/log-2020-01-01T00-00-00.000Z.txt", 11, 86400 * 300);
    count_storage_afresh();
    const Kez_Storage_Stats before = server().stats.storage_stats;
    const int64_t reserved_before = Arena::live_reserved_bytes();

    start(0, {Purge::LOG, Purge::TEMP});
    ASSERT_TRUE(kez_maintenance_is_running(task()));
    ASSERT_EQ(2u, task().purges.size());
    ASSERT_EQ(2u, task().purge_datas.size());
    EXPECT_EQ(Purge::LOG, task().purge_datas[0].type);
    EXPECT_EQ(Purge::TEMP, task().purge_datas[1].type);
    EXPECT_EQ(reserved_before + static_cast<int64_t>(KEZ_MAINTENANCE_ARENA_BYTES), Arena::live_reserved_bytes());
    // The log was rotated: the old copy and the one just moved aside, never log.txt itself.
    const std::vector<std::string> logs = entry_paths(task().purges[0]);
    EXPECT_EQ(2u, logs.size());
    for (const std::string &log : logs) {
        EXPECT_TRUE(log.starts_with("logs/log-")) << log;
        EXPECT_NE("logs/log.txt", log);
    }
    // Only the branches' existing temp/ folders, never their subfolders nor the server's own.
    EXPECT_EQ((std::vector<std::string>{"1/1/temp/a.tmp", "1/1/temp/b.tmp", "2/1/temp/d.tmp"}),
              entry_paths(task().purges[1]));
    EXPECT_EQ(3, task().purge_datas[1].count);
    EXPECT_EQ(123, task().purge_datas[1].estimated_bytes);
    EXPECT_EQ(0, task().purge_datas[1].age_in_seconds);

    tick();
    EXPECT_FALSE(kez_maintenance_is_running(task()));
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, "Finished maintenance task"));
    EXPECT_TRUE(task().purges.empty());
    EXPECT_EQ(nullptr, task().pool);
    EXPECT_EQ(reserved_before, Arena::live_reserved_bytes());

    EXPECT_EQ((std::vector<std::string>{"log.txt"}), logs_folder());
    for (const char *gone : {"1/1/temp/a.tmp", "1/1/temp/b.tmp", "2/1/temp/d.tmp"}) {
        EXPECT_FALSE(std::filesystem::exists(path(gone))) << gone;
        EXPECT_TRUE(capture().has(Kez_Log_Level::INFO, "Deleted " + path(gone))) << gone;
    }
    EXPECT_TRUE(std::filesystem::exists(path("1/1/temp/sub/c.tmp")));
    EXPECT_TRUE(std::filesystem::exists(path("temp/keep.txt")));

    // The figures stay with the server, and the storage figures dropped by exactly what was deleted.
    const Kez_Purge_Data &logs_data = task().purge_datas[0];
    const Kez_Purge_Data &temp_data = task().purge_datas[1];
    EXPECT_EQ(2, logs_data.num_processed);
    EXPECT_EQ(0, logs_data.num_failed);
    EXPECT_EQ(logs_data.estimated_bytes, logs_data.bytes);
    EXPECT_EQ(3, temp_data.num_processed);
    EXPECT_EQ(123, temp_data.bytes);
    const Kez_Storage_Stats &after = server().stats.storage_stats;
    EXPECT_EQ(before.project_stats[0].temp_bytes - 120, after.project_stats[0].temp_bytes);
    EXPECT_EQ(before.project_stats[1].temp_bytes - 3, after.project_stats[1].temp_bytes);
    const Kez_Storage_Stats tracked = server().stats.storage_stats;
    count_storage_afresh();
    EXPECT_EQ(server().stats.storage_stats.project_stats, tracked.project_stats);
    EXPECT_EQ(server().stats.storage_stats.log_bytes, tracked.log_bytes);
}

TEST_F(Maintenance_Test, AgeCutoffs) {
    put("1/1/temp/two-hours.tmp", 1, 7200);
    put("1/1/temp/half-hour.tmp", 1, 1800);
    put("1/1/temp/next-year-but-a-day.tmp", 1, -364.0 * 86400);
    put("1/1/temp/next-year-and-a-day.tmp", 1, -366.0 * 86400);
    start(0, {Purge::TEMP});
    EXPECT_EQ((std::vector<std::string>{"1/1/temp/half-hour.tmp", "1/1/temp/next-year-but-a-day.tmp",
                                        "1/1/temp/two-hours.tmp"}),
              entry_paths(task().purges[0]));
    // A negative age is taken as 0.
    start(-5, {Purge::TEMP});
    EXPECT_EQ(3u, task().purges[0].entries.size());
    start(3600, {Purge::TEMP});
    EXPECT_EQ((std::vector<std::string>{"1/1/temp/two-hours.tmp"}), entry_paths(task().purges[0]));
    EXPECT_EQ(3600, task().purge_datas[0].age_in_seconds);

    // With an age the log moved aside a moment ago stays; an old one goes; log.txt is never taken.
    put("logs/log-2020-01-01T00-00-00.000Z.txt", 11, 86400 * 300);
    start(3600, {Purge::LOG});
    EXPECT_EQ((std::vector<std::string>{"logs/log-2020-01-01T00-00-00.000Z.txt"}), entry_paths(task().purges[0]));
    tick();
    EXPECT_EQ(2u, logs_folder().size());
}

TEST_F(Maintenance_Test, TemporaryFolderThatIsALinkIsNotWalked) {
    const std::string outside = dir_.path() + "outside/";
    std::filesystem::create_directories(outside);
    write_file(outside + "precious.txt", "keep");
    std::filesystem::create_directories(path("1/1"));
    std::filesystem::create_directory_symlink(outside, path("1/1/temp"));
    start(0, {Purge::TEMP});
    EXPECT_TRUE(task().purges[0].entries.empty());
    tick();
    EXPECT_EQ("keep", read_file(outside + "precious.txt"));
}

TEST_F(Maintenance_Test, ADeadlineAlreadyPassedMakesNoProgress) {
    put_temporary_files();
    start(0, {Purge::TEMP});
    tick(0);
    EXPECT_TRUE(kez_maintenance_is_running(task()));
    EXPECT_EQ(0, task().purge_datas[0].num_processed);
    EXPECT_TRUE(std::filesystem::exists(path("1/1/temp/a.tmp")));
    tick();
    EXPECT_FALSE(kez_maintenance_is_running(task()));
    EXPECT_EQ(3, task().purge_datas[0].num_processed);
}

TEST_F(Maintenance_Test, AFileThatCannotBeDeletedIsCountedAndLogged) {
    put_temporary_files();
    start(0, {Purge::TEMP});
    // Between collection and deletion the file became a folder that holds something.
    std::filesystem::remove(path("1/1/temp/a.tmp"));
    put("1/1/temp/a.tmp/inner", 1);
    tick();
    const Kez_Purge_Data &data = task().purge_datas[0];
    EXPECT_EQ(3, data.num_processed);
    EXPECT_EQ(1, data.num_failed);
    EXPECT_EQ(23, data.bytes);
    EXPECT_TRUE(capture().has(Kez_Log_Level::ERROR, "Failed to delete " + path("1/1/temp/a.tmp"))) << capture().text();
    EXPECT_FALSE(std::filesystem::exists(path("1/1/temp/b.tmp")));
}

TEST_F(Maintenance_Test, StorageCacheResumesAtTheProjectsNextChangelist) {
    Kez_Project &game = project(1);
    Kez_Branch &dev = *kez_server_get_branch(server(), 1, 1).branch;
    for (int i = 0; i < 4; i++) ASSERT_NE(0u, test_commit(game, dev, admin_, {{"file" + std::to_string(i), 1}}));
    Kez_Changelist_Manifest manifest;
    manifest.shelf_id = {3, 1};
    ASSERT_TRUE(kez_project_add_manifest(game, manifest));
    kez_project_free_old_cls(game, 0);
    // Changelist 2 cannot be read: reading it logs, and this test's logger lets the clock pass the deadline then.
    write_file(kez_project_get_cl_path_talloc(game, 2, "cl"), "dv = 9\ncl\n broken");
    struct Advancing_Logger {
        Logger_Proc inner;
        void *inner_data;
    } advancing{context.logger, context.logger_data};
    context.logger = [](std::string_view message, void *data, Log_Info info) {
        auto *self = static_cast<Advancing_Logger *>(data);
        clock_advance(10);
        self->inner(message, self->inner_data, info);
    };
    context.logger_data = &advancing;

    start(0, {Purge::STORAGE_CACHE});
    const Kez_Purge &purge = task().purges[0];
    ASSERT_EQ(2u, purge.cl_entries.size());
    EXPECT_EQ(4, task().purge_datas[0].count);
    tick(5);
    EXPECT_TRUE(kez_maintenance_is_running(task()));
    EXPECT_EQ(0, purge.current_index);
    EXPECT_EQ(3u, purge.cl_entries[0].current_cl_id);
    EXPECT_EQ(2, task().purge_datas[0].num_processed);
    EXPECT_EQ(1, task().purge_datas[0].num_failed);
    EXPECT_TRUE(game.cl_db.manifests.count({3, 1}));

    tick();
    context.logger = advancing.inner;
    context.logger_data = advancing.inner_data;
    EXPECT_FALSE(kez_maintenance_is_running(task()));
    EXPECT_EQ(4, task().purge_datas[0].num_processed);
    EXPECT_EQ(1, task().purge_datas[0].num_failed);
    // A server only frees the manifests; its stored revisions stay.
    EXPECT_FALSE(game.cl_db.manifests.count({3, 1}));
    EXPECT_EQ(0, task().purge_datas[0].bytes);
    EXPECT_TRUE(std::filesystem::exists(kez_project_get_cl_revision_path_talloc(game, 3, 1, "cl_revision")));
}

TEST_F(Maintenance_Test, MemoryCacheFreesLoadedChangelistsAndManifests) {
    Kez_Project &game = project(1);
    Kez_Branch &dev = *kez_server_get_branch(server(), 1, 1).branch;
    ASSERT_NE(0u, test_commit(game, dev, admin_, {{"Src/Main.cpp", 1}}));
    Kez_Changelist_Manifest manifest;
    manifest.shelf_id = {1, 1};
    manifest.entries.resize(2);
    manifest.entries[0].asset_id = 1;
    manifest.entries[1].asset_id = 2;
    ASSERT_TRUE(kez_project_add_manifest(game, manifest));
    const int64_t loaded = static_cast<int64_t>(game.cl_db.cls_loaded.size() + game.cl_db.manifests.size());
    ASSERT_GE(loaded, 2);

    start(0, {Purge::MEMORY_CACHE});
    EXPECT_EQ(loaded, task().purge_datas[0].count);
    // The committed revision (comment, two changes) and the manifest (two entries and its index slots).
    EXPECT_GE(task().purge_datas[0].estimated_bytes, 4 + 2 * 64 + 2 * 32);
    tick();
    EXPECT_TRUE(game.cl_db.cls_loaded.empty());
    EXPECT_TRUE(game.cl_db.manifests.empty());
    EXPECT_EQ(loaded, task().purge_datas[0].num_processed);
    EXPECT_GT(task().purge_datas[0].bytes, 0);
    EXPECT_TRUE(capture().has(Kez_Log_Level::INFO,
                              "Purged " + kez_size_tprint(task().purge_datas[0].bytes) + " from memory"))
        << capture().text();
}

TEST_F(Maintenance_Test, CrashDumpsAndAnInvalidPurge) {
    put("crashdumps/core.1234", 40);
    put("crashdumps/log.txt", 5);
    count_storage_afresh();
    const int64_t crashdump_bytes = server().stats.storage_stats.crashdump_bytes;
    start(0, {Purge::INVALID, Purge::CRASHDUMP});
    EXPECT_EQ(1, capture().assertions());
    EXPECT_TRUE(task().purges[0].entries.empty());
    EXPECT_EQ((std::vector<std::string>{"crashdumps/core.1234"}), entry_paths(task().purges[1]));
    tick();
    EXPECT_FALSE(kez_maintenance_is_running(task()));
    EXPECT_EQ(Kez_Purge_Data{.type = Purge::INVALID}, task().purge_datas[0]);
    EXPECT_EQ(40, task().purge_datas[1].bytes);
    EXPECT_EQ(crashdump_bytes - 40, server().stats.storage_stats.crashdump_bytes);
    EXPECT_TRUE(std::filesystem::exists(path("crashdumps/log.txt")));
}

TEST_F(Maintenance_Test, RequestsThroughTheDispatcher) {
    put_temporary_files();
    // Not an administrator: refused, nothing started.
    const uint32_t bob = add_user(Role::NORMAL, "bob@kez.test");
    Kez_Connection *bob_connection = open(State::AUTHENTICATED, bob);
    Kez_Command_Request refused = request(bob_connection, Type::MAINTENANCE);
    refused.data.maintenance.purge_types = {Purge::TEMP};
    EXPECT_EQ(Error::INSUFICIENT_PERMISSIONS_ADMIN, answer(bob_connection, std::move(refused)).error);
    EXPECT_FALSE(kez_maintenance_is_running(task()));

    // The first answer is the new task's progress; the request stays until the task has finished.
    Kez_Command_Request asked = request(admin_connection_, Type::MAINTENANCE);
    asked.data.maintenance.purge_types = {Purge::LOG, Purge::TEMP};
    asked.data.maintenance.age_in_seconds = -1;  // any age of 0 or less takes every file
    Kez_Command_Response first = answer(admin_connection_, std::move(asked));
    EXPECT_EQ(Error::NONE, first.error);
    EXPECT_FALSE(first.data.maintenance.finished);
    ASSERT_EQ(2u, first.data.maintenance.purge_datas.size());
    EXPECT_EQ(1, admin_connection_->requests.count);
    EXPECT_TRUE(admin_connection_->requests.get_first()->data.maintenance.has_been_processed);

    // Another administrator's request while it runs reports the same task and starts nothing.
    const uint32_t other = add_user(Role::ADMIN, "other@kez.test");
    Kez_Connection *other_connection = open(State::AUTHENTICATED, other);
    Kez_Command_Request also = request(other_connection, Type::MAINTENANCE);
    also.data.maintenance.purge_types = {Purge::CRASHDUMP};
    Kez_Command_Response reported = answer(other_connection, std::move(also));
    EXPECT_FALSE(reported.data.maintenance.finished);
    EXPECT_EQ(first.data.maintenance.purge_datas, reported.data.maintenance.purge_datas);

    // A pass with the task still running answers again, unfinished.
    std::vector<Kez_Command_Response> again = responses(admin_connection_);
    ASSERT_EQ(1u, again.size());
    EXPECT_FALSE(again[0].data.maintenance.finished);

    tick();
    for (Kez_Connection *connection : {admin_connection_, other_connection}) {
        std::vector<Kez_Command_Response> last = responses(connection);
        ASSERT_EQ(1u, last.size());
        const Kez_Maintenance_Response &done = last[0].data.maintenance;
        EXPECT_TRUE(done.finished);
        ASSERT_EQ(2u, done.purge_datas.size());
        EXPECT_EQ(Purge::TEMP, done.purge_datas[1].type);
        EXPECT_EQ(3, done.purge_datas[1].num_processed);
        EXPECT_EQ(0, connection->requests.count);
    }
    // The same request handed over again (has_been_processed set) never starts a second task.
    Kez_Command_Request processed = request(admin_connection_, Type::MAINTENANCE);
    processed.data.maintenance.purge_types = {Purge::TEMP};
    processed.data.maintenance.has_been_processed = true;
    EXPECT_TRUE(answer(admin_connection_, std::move(processed)).data.maintenance.finished);
    // Without purge types: the last task's figures, finished.
    Kez_Command_Response idle = answer(admin_connection_, request(admin_connection_, Type::MAINTENANCE));
    EXPECT_TRUE(idle.data.maintenance.finished);
    EXPECT_EQ(3, idle.data.maintenance.purge_datas.at(1).num_processed);

    // INVALID among the types: its assertion, and the LOG purge still runs to its end.
    clock_advance(1);
    Kez_Command_Request with_invalid = request(admin_connection_, Type::MAINTENANCE);
    with_invalid.data.maintenance.purge_types = {Purge::INVALID, Purge::LOG};
    EXPECT_FALSE(answer(admin_connection_, std::move(with_invalid)).data.maintenance.finished);
    EXPECT_EQ(1, capture().assertions());
    tick();
    std::vector<Kez_Command_Response> finished = responses(admin_connection_);
    ASSERT_EQ(1u, finished.size());
    const Kez_Maintenance_Response &log_done = finished[0].data.maintenance;
    EXPECT_TRUE(log_done.finished);
    EXPECT_EQ(log_done.purge_datas.at(1).count, log_done.purge_datas.at(1).num_processed);
    EXPECT_EQ(1, log_done.purge_datas.at(1).num_processed);  // the log this run moved aside
    EXPECT_EQ((std::vector<std::string>{"log.txt"}), logs_folder());
}

class Maintenance_After_Upgrade : public Server_Dispatch_Test {
protected:
    Maintenance_After_Upgrade() { start_in_set_up_ = false; }
};

TEST_F(Maintenance_After_Upgrade, StartUpFreesMemoryOnce) {
    write_file(folder_ + "kez_server.cfg", "dv = 8\nconfig\n uid = 77\n version = 12884967425\n port = 4:9000\n");
    Kez_Server_Init_Args args;
    args.port = "0";
    args.path = folder_;
    args.logger_output = Kez_Logger_Output::NONE;
    args.upgrade_permission = true;
    ASSERT_TRUE(kez_server_init(args)) << start_log();
    Kez_Maintenance &task = server().maintenance;
    ASSERT_TRUE(kez_maintenance_is_running(task));
    ASSERT_EQ(1u, task.purge_datas.size());
    EXPECT_EQ(Kez_Purge::Type::MEMORY_CACHE, task.purge_datas[0].type);
    EXPECT_EQ(0, task.purge_datas[0].age_in_seconds);
    app->frame_end_time = monotonic_seconds() + 1000;
    kez_maintenance_process(&task, &server().stats.storage_stats);
    EXPECT_FALSE(kez_maintenance_is_running(task));
    const std::string log = start_log();
    const std::string announced =
        "Upgraded server successfully to data version 9. Will add maintenance task to free memory space";
    EXPECT_NE(std::string::npos, log.find(announced)) << log;
    EXPECT_NE(std::string::npos, log.find("Finished maintenance task")) << log;
}

} // namespace
