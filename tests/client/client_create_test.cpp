// A client made from a workspace folder: a new folder becomes a private workspace, a pending journal is replayed
// before workspace.cfg is read, a failure leaves nothing of its transaction behind, the workspace's position is
// repaired against the client's copies, expired cached revisions go, and the storage figures match a fresh walk. Then
// the look-ups, the path forms and the request tracker.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Kez_Client.h"
#include "Kez_Manifest.h"
#include "Kez_Storage_Stats.h"
#include "client_test_support.h"
#include "repository_fixture.h"
#include "test_support.h"

namespace {

// Each search resumes after the text just inserted, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string is found at every position and the loop would
// not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Tests the end of the whole path at any depth, so a folder named *.temp counts as well as a file.
// The folder has to exist, because the iterator throws otherwise.
bool has_temp_file(const std::string &folder) {
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().string().ends_with(".temp")) return true;
    }
    return false;
}

// Fixture for tests that go through several lives of one workspace: create() and end() give it its
// first files, the test then changes them on disk while no client is open, and the next create()
// shows how the client takes the change.
class Client_Create : public ::testing::Test {
protected:
    // Makes only the workspace folder. Its .kez folder is left for the first create(), which is
    // what makes it a new workspace.
    Client_Create() { std::filesystem::create_directories(root_); }
    // The body runs before the members are destroyed, so the client ends while app_record_, log_
    // and the temporary folder still exist.
    ~Client_Create() override { kez_client_destroy(client_, false); }

    // Returns the owning pointer by reference, so a test can check a failed creation with
    // EXPECT_FALSE(create()). An empty `path` means root_.
    std::unique_ptr<Kez_Client> &create(bool listen = false, bool auto_connect = false, std::string path = {}) {
        // The assignment below would build the new client before letting go of the old one, and
        // two clients would then share one folder and log. The old one therefore ends first.
        kez_client_destroy(client_, false);
        client_ = kez_client_create_from_workspace(path.empty() ? root_ : path, listen, Kez_Logger_Output::NONE,
                                                   nullptr, auto_connect, false);
        return client_;
    }
    // The client ended, its log closed, so the next one may open it.
    void end() { kez_client_destroy(client_, false); }
    std::string kez() const { return root_ + ".kez/"; }
    std::string cfg() const { return read_file(kez() + "workspace.cfg"); }
    std::string log_text() const { return read_file(kez() + "logs/log.txt"); }
    // workspace.cfg edited through a record of its own.
    template <class Change>
    void edit(Change change) {
        // The record is a whole Kez_Client rather than a bare workspace because `change` may also
        // set host and port, which are saved with the workspace. It does not go through create(),
        // so a position that creation would repair reaches the disk as written. A failed ASSERT
        // here leaves only edit(), not the calling test.
        Kez_Client record;
        record.workspace.path = root_;
        ASSERT_TRUE(kez_workspace_load(record.workspace).loaded);
        change(record);
        ASSERT_TRUE(kez_workspace_save(record.workspace));
    }
    // Project 1 ("Game") with branch 1 and `num_cls` committed changelists, in the client's copies on disk.
    Kez_Project_Db make_project(int num_cls) {
        // With num_cls = 3 this commits f0, f1 and f2, one per changelist, giving changelists 1 to
        // 3. The returned db lets a test ask for the project's paths without opening a client.
        Kez_Project_Db db;
        Kez_Project *project = test_create_project(db, kez(), 1, "Game");
        Kez_Branch *branch = test_create_branch(*project, "main", 0);
        for (int i = 0; i < num_cls; i++) test_commit(*project, *branch, 1, {{"f" + std::to_string(i), 4}});
        return db;
    }

    Client_App app_record_;
    Log_Capture log_;
    Temp_Dir dir_;
    // Initialised from dir_, so it must stay declared after it. The trailing slash is needed
    // because kez() appends ".kez/" directly.
    std::string root_ = dir_.path() + "ws/";
    std::unique_ptr<Kez_Client> client_;
};

TEST_F(Client_Create, EmptyFolderBecomesPrivateWorkspaceUnderAnyUmask) {
    // A mask of 0 takes no permission bits away, so 0700 and 0600 can only come from the modes the
    // client asks for. Under 022 alone, a file left readable by others could be blamed on the
    // mask.
    for (mode_t mask : {mode_t(022), mode_t(0)}) {
        SCOPED_TRACE(mask);
        // Without this the second round would open the workspace made by the first and test no
        // creation at all.
        std::filesystem::remove_all(kez());
        // The mask belongs to the whole process. umask returns the previous one, which is put back
        // once the client exists.
        const mode_t saved = umask(mask);
        // Given with "\" separators, used with "/".
        ASSERT_TRUE(create(false, false, replace_all(root_, "/", "\\"))) << log_text();
        umask(saved);
        EXPECT_EQ(client_->workspace.path, root_);
        EXPECT_EQ(test_file_mode(kez()), 0700u);
        EXPECT_EQ(test_file_mode(kez() + "workspace.cfg"), 0600u);
        EXPECT_TRUE(file_exists(kez() + "logs/log.txt"));
        EXPECT_EQ(client_->reconcile_request.type, Kez_Reconcile_Type::NONE);
        EXPECT_FALSE(has_temp_file(kez()));
        end();
    }
}

TEST_F(Client_Create, WatcherAsksForAFullReconcileDueAtOnce) {
    ASSERT_TRUE(create(true));
    EXPECT_TRUE(client_->root_file_watcher);
    EXPECT_EQ(client_->reconcile_request.type, Kez_Reconcile_Type::FULL);
    // The clock is read after the creation, so a due time of "now" passes and one still ahead
    // fails.
    EXPECT_LE(client_->time_can_reconcile, monotonic_seconds());
}

TEST_F(Client_Create, UnreadableAdminLogAbortsAndLeavesNoFilesOfTheTransaction) {
    ASSERT_TRUE(create());
    end();
    write_file(kez() + "admin_log.db", "this is no admin log");
    // Taken after the damage and before the failing creation, so the last check catches any write
    // to workspace.cfg that the aborted transaction let through.
    const std::string cfg_before = cfg();
    EXPECT_FALSE(create());
    EXPECT_NE(log_text().find("Failed to open admin log, aborting"), std::string::npos) << log_text();
    EXPECT_FALSE(has_temp_file(kez()));
    EXPECT_EQ(cfg(), cfg_before);
}

TEST_F(Client_Create, HeldLogFailsAtOnceOutsideTheCommandLine) {
    ASSERT_TRUE(create());
    end();
    // A flock belongs to the open file description, not to the process, so this one conflicts with
    // a lock taken through another open() even though both are in the test process.
    const int fd = open((kez() + "logs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    app->mode = Kez_Mode::GUI;
    const double start = monotonic_seconds();
    EXPECT_FALSE(create());
    // The bound shows that the creation gave up at once instead of waiting for the lock to be
    // released.
    EXPECT_LT(monotonic_seconds() - start, 0.15);
    app->mode = Kez_Mode::CLI;
    // This is the only descriptor of that open file, so closing it also drops the lock.
    close(fd);
}

TEST_F(Client_Create, PendingJournalIsReplayedBeforeWorkspaceCfgIsRead) {
    ASSERT_TRUE(create());
    end();
    // A child commits a transaction that writes workspace.cfg with another host and stops right after the journal's
    // first save, before any move.
    pid_t child = fork();
    // The child must leave through _exit. Returning would run the rest of the test and the
    // fixture's destructors a second time, and remove the folder the parent still needs.
    if (child == 0) {
        Journal journal;
        journal_load(journal, kez(), KEZ_WORKSPACE_JOURNAL_DATA_VERSION);
        // The first save is the master, then the pointer that makes it current: the moves come after.
        static int steps = 0;
        // The counter is static so that the lambda can use it without a capture. Steps are counted
        // from 1, and the process ends inside the second call, so nothing after it in the commit
        // runs.
        journal.on_write_step = [](std::string_view, int64_t, void *) {
            if (++steps == 2) _exit(0);
        };
        // From here on the saves belong to the journal's transaction: kez_workspace_save below
        // leaves workspace.cfg itself untouched until the commit.
        context.journal = &journal;
        journal_push(journal, JOURNAL_TRANSACTION_WORKSPACE_INIT);
        Kez_Client record;
        record.workspace.path = root_;
        kez_workspace_load(record.workspace);
        record.host = "replayed.example";
        kez_workspace_save(record.workspace);
        journal_pop(journal, false);
        // Reached only if the commit finished with fewer than two write steps. The exit status 1
        // then fails the parent's check, so a journal that was never interrupted cannot pass as a
        // pending one.
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Shows that the new host is in the journal only. Without this check the host found below
    // could have come from a workspace.cfg already moved into place.
    ASSERT_EQ(cfg().find("replayed.example"), std::string::npos);
    ASSERT_TRUE(create());
    EXPECT_EQ(client_->host, "replayed.example");
}

TEST_F(Client_Create, DataVersion8WorkspaceIsUpgraded) {
    ASSERT_TRUE(create());
    end();
    std::string text = cfg();
    text = replace_all(text, "dv = 9", "dv = 8");
    const size_t token = text.find("token = ");
    ASSERT_NE(token, std::string::npos);
    // Removes the rest of the line with its newline: with "token" at 40 and the newline at 60, 60
    // + 1 - 40 = 21 characters go. On a last line without a newline, find gives npos, the count
    // wraps to a very large one and erase stops at the end of the text.
    text.erase(token, text.find('\n', token) + 1 - token);
    write_file(kez() + "workspace.cfg", text);
    ASSERT_TRUE(create()) << log_text();
    end();
    EXPECT_NE(log_text().find("Workspace upgraded sucessfully to data version 9"), std::string::npos) << log_text();
    // The upgrade has to reach the disk, not just the client in memory.
    EXPECT_NE(cfg().find("dv = 9"), std::string::npos);
}

// Host and port are set and auto_connect is on, so the email is all that is left out. The creation
// still succeeds, and the log holds neither an attempt to connect nor a complaint about missing
// data.
TEST_F(Client_Create, AutoConnectWithoutEmailDoesNotConnect) {
    ASSERT_TRUE(create());
    end();
    edit([](Kez_Client &record) {
        record.host = "127.0.0.1";
        record.port = "9";
    });
    ASSERT_TRUE(create(false, true));
    EXPECT_EQ(client_->connection.state, Kez_Connection_State::DISCONNECTED);
    EXPECT_EQ(log_text().find("Connecting"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("Missing some data"), std::string::npos) << log_text();
}

// No project was made in this workspace, so id 7 cannot be found. Every part of the position goes
// together, the committed changelists included, since they mean nothing without their project.
TEST_F(Client_Create, MissingProjectClearsThePositionSilently) {
    ASSERT_TRUE(create());
    end();
    edit([](Kez_Client &record) {
        record.workspace.project_id = 7;
        record.workspace.branch_id = 1;
        record.workspace.current_cl_id = 3;
        record.workspace.committed_cl_ids = {4};
    });
    ASSERT_TRUE(create());
    EXPECT_EQ(client_->workspace.project_id, 0u);
    EXPECT_EQ(client_->workspace.branch_id, 0u);
    EXPECT_EQ(client_->workspace.current_cl_id, 0u);
    EXPECT_TRUE(client_->workspace.committed_cl_ids.empty());
    EXPECT_EQ(log_text().find("[ERROR]"), std::string::npos) << log_text();
    end();
    // Used as a reader: edit() loads workspace.cfg afresh, which proves that the cleared position
    // was saved and not just held by the ended client.
    edit([](Kez_Client &record) { EXPECT_EQ(record.workspace.project_id, 0u); });
}

// The project has changelists 1 to 3 and the workspace claims 999. The project is kept, but the
// committed list is emptied along with the current changelist, even though changelist 2 exists.
TEST_F(Client_Create, CurrentChangelistBeyondTheProjectIsCleared) {
    ASSERT_TRUE(create());
    end();
    make_project(3);
    edit([](Kez_Client &record) {
        record.workspace.project_id = 1;
        record.workspace.branch_id = 1;
        record.workspace.current_cl_id = 999;
        record.workspace.committed_cl_ids = {2};
    });
    ASSERT_TRUE(create()) << log_text();
    EXPECT_NE(log_text().find("Workspace should be on changelist 999, however this changelist does not exit."),
              std::string::npos)
        << log_text();
    EXPECT_EQ(client_->workspace.project_id, 1u);
    end();
    edit([](Kez_Client &record) {
        EXPECT_EQ(record.workspace.current_cl_id, 0u);
        EXPECT_TRUE(record.workspace.committed_cl_ids.empty());
    });
}

// A conflict, a merge, a no-commit mark or a changelist member left out of a damaged store would let a get or a
// commit go on with wrong files: the workspace is not opened, the file is named with the byte of the damage and left
// as it is. A missing store is an empty one.
TEST_F(Client_Create, DamagedStoreOfTheWorkspaceStopsTheOpening) {
    ASSERT_TRUE(create());
    end();
    make_project(1);
    // The position points at project 1, branch 1, whose stores lie under .kez/1/1/, where most of
    // the cases put their damaged file.
    edit([](Kez_Client &record) {
        record.workspace.project_id = 1;
        record.workspace.branch_id = 1;
    });
    // The length is passed because the literal holds zero bytes: built from the pointer alone, the
    // string would end at the first of them. It must be kept equal to the number of bytes when the
    // literal changes.
    const std::string count_beyond_the_file = std::string("dvb\x09\0\0\0\x05\0\0\0\0\0\0\0", 15) + "short";
    struct Case {
        std::string file;  // within .kez/
        std::string content;
    };
    const Case cases[] = {
        {"1/1/conflict.db", count_beyond_the_file},
        {"1/1/conflict.db", ""},
        {"1/1/merge.db", count_beyond_the_file},
        {"1/1/merge.db", "dv = 9\n"},
        {"1/1/ws_changelists.db", "dv = 9\nws_cls = 1\n id = 1\n"},
        {"ws_files.db", std::string("dvb\x09\0\0\0\x00\0\0\0\0\0\0\0", 15) + "x"},
    };
    for (const Case &c : cases) {
        // The size is traced instead of the content, which is not printable. It also tells the two
        // conflict.db cases apart: 15 + 5 = 20 bytes against 0.
        SCOPED_TRACE(c.file + " holding " + std::to_string(c.content.size()) + " bytes");
        write_file(kez() + c.file, c.content);
        EXPECT_FALSE(create());
        const std::string said = log_text();
        EXPECT_NE(said.find(kez() + c.file + " is damaged at byte "), std::string::npos) << said;
        EXPECT_NE(said.find("Aborting opening workspace " + root_ +
                            ": a file of its metadata folder does not load (named above)"),
                  std::string::npos)
            << said;
        EXPECT_EQ(read_file(kez() + c.file), c.content);
        // With the damaged file gone the same workspace opens again, so the refusal came from that
        // file alone. This also gives the next case an undamaged start.
        std::filesystem::remove(kez() + c.file);
        ASSERT_TRUE(create()) << log_text();
        end();
    }
}

TEST_F(Client_Create, ExpiredCachedRevisionsAreDeleted) {
    ASSERT_TRUE(create());
    end();
    Kez_Project_Db db = make_project(3);
    Kez_Project &project = db.projects[0];
    const Timestamp128 now = timestamp_now();
    // The clock is set to the same `now` the entries are built from, so the boundary can be tested
    // to the second.
    clock_set(now, monotonic_seconds());
    // A time at or before now has expired. Changelist 1 sits exactly on the boundary and goes,
    // changelist 2 has one second left and stays, changelist 3 ran out two days ago (2 * 86400
    // seconds) and goes.
    const std::vector<Kez_Manifest_Db_Entry> entries = {
        {{1, 1}, now},
        {{2, 1}, timestamp_add_seconds(now, 1)},
        {{3, 1}, timestamp_add_seconds(now, -2 * 86400)},
    };
    for (const Kez_Manifest_Db_Entry &entry : entries) {
        // The folders must exist beforehand, or the checks that 1 and 3 are gone would pass
        // without anything having been deleted.
        std::filesystem::create_directories(
            kez_project_get_cl_revision_path_talloc(project, entry.shelf_id.cl_id, entry.shelf_id.cl_revision, ""));
    }
    ASSERT_TRUE(kez_project_save_manifest_db(project, entries));
    edit([](Kez_Client &record) {
        record.workspace.project_id = 1;
        record.workspace.branch_id = 1;
    });
    ASSERT_TRUE(create()) << log_text();
    clock_release();
    EXPECT_FALSE(std::filesystem::exists(kez_project_get_cl_revision_path_talloc(project, 1, 1, "")));
    EXPECT_TRUE(std::filesystem::exists(kez_project_get_cl_revision_path_talloc(project, 2, 1, "")));
    EXPECT_FALSE(std::filesystem::exists(kez_project_get_cl_revision_path_talloc(project, 3, 1, "")));
    // The manifest must lose the expired entries too, or it would list revisions whose folders are
    // no longer there.
    std::vector<Kez_Manifest_Db_Entry> left;
    kez_project_load_manifest_db(project, left);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].shelf_id.cl_id, 2u);
}

TEST_F(Client_Create, StorageFiguresMatchAFreshWalk) {
    ASSERT_TRUE(create());
    end();
    make_project(2);
    ASSERT_TRUE(create());
    auto walked = [&] {
        // Lines still waiting in the logger would be missing from the log file's size, so they are
        // written out before the walk.
        kez_log_flush(&client_->logger_data);
        Kez_Storage_Stats fresh;
        kez_determine_storage_usage(&fresh, kez(), &client_->project_db);
        return fresh;
    };
    EXPECT_EQ(client_->storage_stats, walked());
    // A journaled write reports its size change.
    Context_Scope scope;
    context.journal = &client_->journal;
    journal_push(client_->journal, JOURNAL_TRANSACTION_WORKSPACE_INIT);
    // A host of 5000 characters makes workspace.cfg clearly larger, so a size change that was not
    // reported would show in the comparison.
    client_->host = std::string(5000, 'h');
    ASSERT_TRUE(kez_workspace_save(client_->workspace));
    ASSERT_TRUE(journal_pop(client_->journal, false));
    EXPECT_EQ(client_->storage_stats, walked());
}

// ---- look-ups -------------------------------------------------------------------------------------------------------

class Client_Lookup : public ::testing::Test {
protected:
    // Fills the project list in memory: id 1 is "Game" and id 2 is "Tools". The tests below rely
    // on this order, with projects[0] being id 1.
    Client_Lookup() {
        client_.make_workspace();
        for (uint32_t id : {1u, 2u}) {
            Kez_Project project;
            project.data.id = id;
            project.data.name = id == 1 ? "Game" : "Tools";
            kez_project_db_add(client_->project_db, project);
        }
    }
    Hand_Client client_;
};

TEST_F(Client_Lookup, ProjectByIdOrName) {
    struct Case {
        std::string text;
        uint32_t found;  // 0: none
        std::string error;
    };
    // Text made only of digits is looked up as an id, except "0", which like "12a" and the empty
    // text is taken as a name. Names match in any letter case. A number too large for an id is
    // reported in full as not found instead of wrapping round to some other project.
    const Case cases[] = {
        {"1", 1, ""},
        {"12", 0, "No project with id 12"},
        {"0", 0, "No project with name 0"},
        {"12a", 0, "No project with name 12a"},
        {"", 0, "No project with name "},
        {"tOOLS", 2, ""},
        {"99999999999999999999999", 0, "No project with id 99999999999999999999999"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        client_.log.clear();
        Kez_Project *project = kez_client_get_project_by_id_or_name(*client_, c.text);
        EXPECT_EQ(project ? project->data.id : 0u, c.found);
        if (c.error.empty()) {
            EXPECT_TRUE(client_.log.lines.empty()) << client_.log.text();
        } else {
            EXPECT_TRUE(client_.log.has(Kez_Log_Level::ERROR, c.error)) << client_.log.text();
        }
    }
}

TEST_F(Client_Lookup, PathsAndBranches) {
    const std::string root = client_->workspace.path;
    EXPECT_EQ(kez_client_get_path_talloc(*client_, "x.db"), root + ".kez/x.db");
    EXPECT_EQ(kez_client_get_path_talloc(*client_, 3u), root + ".kez/3/");
    // Project 3 is not in the list: the path forms only build text and do not check that the
    // project or branch exists.
    EXPECT_EQ(kez_client_get_path_talloc(*client_, 3u, 4u, "f"), root + ".kez/3/4/f");
    EXPECT_EQ(client_.log.assertions(), 0);
    kez_client_get_path_talloc(*client_, 0u);
    kez_client_get_path_talloc(*client_, 1u, 0u, "");
    // Id 0 is no valid project or branch, so each of the two calls above logs one assertion: one
    // for the project, one for the branch.
    EXPECT_EQ(client_.log.assertions(), 2);

    Kez_Branch branch;
    branch.data.id = 1;
    kez_project_add_branch(client_->project_db.projects[0], branch);
    // Compares addresses: the look-up must return the stored branch itself, not the local `branch`
    // it was copied from.
    EXPECT_EQ(kez_client_get_branch(*client_, 1, 1).first, &client_->project_db.projects[0].branch_db.branches[0]);
    // A missing branch still gives its project, so a caller can tell it from a missing project,
    // where the second value is null as well.
    const auto [missing_branch, project] = kez_client_get_branch(*client_, 1, 2);
    EXPECT_EQ(missing_branch, nullptr);
    EXPECT_EQ(project, &client_->project_db.projects[0]);
    EXPECT_EQ(kez_client_get_branch(*client_, 3, 1).second, nullptr);
    EXPECT_EQ(kez_client_get_project(*client_, 0), nullptr);
}

TEST_F(Client_Lookup, TrackerReportsDoneOnceItsRequestLeftTheQueue) {
    // Id 0 stands for no request, so there is nothing to wait for and the tracker is done at the
    // first check.
    Kez_Request_Tracker none = create_tracker(0);
    EXPECT_TRUE(kez_client_mark_request_tracker_done(*client_, none));

    Kez_Request_Tracker tracker = create_tracker(kez_queued_request_create(*client_, Kez_Queued_Request_Type::CHANGES,
                                                                           0, 0).id);
    EXPECT_EQ(tracker.state, Kez_Request_State::CREATED);
    EXPECT_FALSE(kez_client_mark_request_tracker_done(*client_, tracker));
    EXPECT_TRUE(kez_client_has_pending_requests(*client_));
    // Emptying the queue is enough: the tracker goes by whether its id is still queued, not by how
    // the request ended.
    client_->request_queue.requests.clear();
    EXPECT_TRUE(kez_client_mark_request_tracker_done(*client_, tracker));
    EXPECT_EQ(tracker.state, Kez_Request_State::DONE);
    // A later request with another id does not bring it back.
    kez_queued_request_create(*client_, Kez_Queued_Request_Type::CHANGES, 0, 0);
    EXPECT_TRUE(kez_client_mark_request_tracker_done(*client_, tracker));
    EXPECT_EQ(tracker.state, Kez_Request_State::DONE);
}

} // namespace
