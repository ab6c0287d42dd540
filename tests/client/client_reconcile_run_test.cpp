// The client's reconcile over real workspace folders: requests from the watcher and other operations, the run in its
// three states, checksums and statuses against the revision the workspace holds, and the files and patterns that
// must never keep a command from ending.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "reconcile_fixture.h"
#include "test_support.h"

namespace {

using Event = File_Change_Event;
using Type = Kez_Reconcile_Type;
using Status = Kez_Workspace_File_Status;
using Run_State = Kez_Client_Reconcile_State;

// Holds the clock at a fixed wall time and the given monotonic time for the life of the scope, so
// that due times can be compared exactly. It must not span code that waits for real time to pass.
class Clock_Scope {
public:
    explicit Clock_Scope(double monotonic) { clock_set(timestamp_from_unix(1'700'000'000), monotonic); }
    ~Clock_Scope() { clock_release(); }
};

// Lines of that level equal to `text`, or beginning with it when `prefix`.
int count(const Log_Capture &log, Kez_Log_Level level, std::string_view text, bool prefix = false) {
    int n = 0;
    // `lines` and `levels` run in parallel: the same index gives a line's text and its level.
    for (size_t i = 0; i < log.lines.size(); i++)
        if (log.levels[i] == level && (prefix ? log.lines[i].starts_with(text) : log.lines[i] == text)) n++;
    return n;
}

// A client on a fresh workspace in a temporary folder, driven by hand: requests go in through the
// helpers and the run advances one `tick` at a time. Tests can therefore stop between the walk and
// the hashing and change files there. Kernel events arrive only in tests that call `watch` and
// then `drain` or a client update.
class Client_Reconcile : public ::testing::Test {
protected:
    Client_Reconcile() : ws_(dir_.path()) {
        ws_.create();
        client_ = ws_.open();
        // A watcher object that watches nothing yet. It has to exist because a type request is
        // dropped when the client has no watcher.
        client_->root_file_watcher = std::make_unique<File_Watcher>();
        app->preferences.no_commit = "#nocommit";
    }

    Kez_Client &client() { return *client_; }
    Kez_Client_Reconcile &run_record() { return client_->reconcile_in_progress; }
    Kez_Client_Reconcile_Request &request() { return client_->reconcile_request; }
    std::string path(std::string_view relative_path) const { return ws_.path(relative_path); }
    // Null when the workspace tree has no such path. Folders are named with their trailing slash,
    // as in "a/".
    Kez_Workspace_File *file(std::string_view relative_path) {
        return kez_workspace_get_with_relative_path(client_->workspace, relative_path);
    }

    // The real watcher on the workspace root, as a command's client has it.
    void watch() {
        client_->root_file_watcher = std::make_unique<File_Watcher>();
        // Registers the same callback that `change` calls directly, with the client as its user
        // data, so real and made-up events take one route.
        init(*client_->root_file_watcher, kez_process_file_change, client_.get(), Event::ALL_EVENTS, 0.0f, true, false,
             16384);
        root_ = ws_.root();
        // Drops the trailing slash for the watcher. The path is kept in a member, so the view
        // handed over below still points at live storage after this function returns.
        root_.pop_back();
        const std::string_view roots[] = {root_};
        add_directories(*client_->root_file_watcher, roots);
    }
    // Delivers every change the kernel has queued so far.
    void drain() {
        // Stops after two passes in a row without news. A pass that changed something or needs a
        // wait sets the count back to 0, so the sequence change, quiet, change, quiet, quiet takes
        // five passes.
        for (int quiet = 0; quiet < 2;) {
            const File_Watcher_Result result = process_changes(*client_->root_file_watcher);
            quiet = result.changed || result.needs_wait ? 0 : quiet + 1;
        }
    }

    // One tick of a run with a deadline `seconds` away.
    void tick(double seconds = 1000) {
        // The run measures its work against `frame_end_time`. The default leaves it practically
        // unlimited; 0 gives a deadline that has already come, which lets the walk happen but
        // stops a large file's hashing partway.
        app->frame_end_time = monotonic_seconds() + seconds;
        kez_client_handle_reconcile(*client_);
    }
    // Starts the pending reconcile and runs it to its end; the ticks it took.
    int run() {
        // Starts the run without waiting for `time_can_reconcile`. If nothing starts, the client
        // is not RECONCILING and the result is 0 ticks. The cap turns a run that never ends into a
        // failed expectation instead of a hung test.
        kez_client_reconcile(*client_);
        int ticks = 0;
        while (client_->state == Kez_Client_State::RECONCILING && ticks < 100000) {
            tick();
            ticks++;
        }
        return ticks;
    }
    // Requests a type and runs it at once. Callers that need the request and the start apart, to
    // act in between, make both calls themselves.
    int full_run(Type type = Type::FULL, bool revert = false) {
        kez_client_request_reconcile(*client_, type, revert, nullptr);
        return run();
    }
    // Puts the path straight into the request and skips the filtering of
    // `kez_process_file_change`; use `change` to test what the watcher lets through.
    void request_path(std::string_view relative_path, Event events) {
        kez_client_request_reconcile(*client_, Kez_Reconcile_Path{path(relative_path), events});
    }
    void change(std::string_view full_path, Event events) {
        kez_process_file_change(*client_->root_file_watcher, File_Change{full_path, events, 0}, client_.get());
    }

    // The order matters: `ws_` is built from the path of `dir_`, and members are destroyed in
    // reverse, so the client goes before the workspace and the folder beneath it.
    Test_Cli_App app_;
    Temp_Dir dir_;
    Test_Reconcile_Workspace ws_;
    std::unique_ptr<Kez_Client> client_;
    std::string root_;
};

// ---- requests -------------------------------------------------------------------------------------------------------

TEST_F(Client_Reconcile, WatcherSavesQueueEachPathAndOneRunStartsAfterTheLast) {
    test_write(path("a.txt"), "one");
    test_write(path(".kez_ignore"), "build/\n");
    full_run(Type::FULL_RELOAD_IGNORE);
    // Watching starts after the first run, so the writes above are not delivered as changes. A
    // reported `.kez_ignore` would turn the request into a full one and no paths would be queued.
    watch();
    const double start = monotonic_seconds();
    // Holds the clock at the present moment, so that only `clock_advance` moves it and the due
    // times below are exact.
    clock_set(timestamp_now(), start);
    for (int save = 0; save < 3; save++) {
        test_write(path("a.txt"), tprint("save %", save));
        drain();
        if (save < 2) clock_advance(0.1);
    }
    EXPECT_EQ(request().type, Type::PATHS);
    // At least three, since a single save may be reported as more than one event.
    ASSERT_GE(request().paths.size(), 3u);
    for (const Kez_Reconcile_Path &queued : request().paths) EXPECT_EQ(queued.full_path, path("a.txt"));
    // The saves happen at start, start + 0.1 and start + 0.2. Each one moves the due time to 0.3
    // after itself, so the last one decides: start + 0.5.
    EXPECT_DOUBLE_EQ(client().time_can_reconcile, start + 0.2 + 0.3);

    // Changes in the metadata folders and ignored paths do not even push the due time.
    clock_advance(0.1);
    // Creating `build/` falls under the ignore pattern as well, so the queue's length must not
    // change for the folder or for the files.
    const size_t queued = request().paths.size();
    kez_create_directory_recursive(path("build/"));
    test_write(path(".kez/scratch"), "x");
    test_write(path("build/out.o"), "x");
    drain();
    EXPECT_EQ(request().paths.size(), queued);
    EXPECT_DOUBLE_EQ(client().time_can_reconcile, start + 0.2 + 0.3);
    clock_release();

    run();
    EXPECT_EQ(client().state, Kez_Client_State::IDLE);
    ASSERT_NE(file("a.txt"), nullptr);
    EXPECT_EQ(file("a.txt")->fs_data.checksum, test_content_checksum(path("a.txt")));
    EXPECT_TRUE(request().paths.empty());
}

TEST_F(Client_Reconcile, PathRequestsByKindOfChange) {
    test_write(path("a.txt"), "a");
    test_write(path("gen/keep.txt"), "k");
    test_write(path("gen/drop.o"), "d");
    test_write(path(".kez_ignore"), "gen*\n!gen/*.txt\n*.o\n");
    kez_create_directory_recursive(path("dir/"));
    full_run(Type::FULL_RELOAD_IGNORE);
    ASSERT_EQ(kez_workspace_get_ignore_relative_path_norm(client().workspace, "gen/"),
              Kez_Ignore::IGNORED_BUT_CHILD_MAY_NOT_BE);
    Clock_Scope clock(500);

    // One reported change and what it leaves behind. An expected type of NONE also means that the
    // due time stays at 0, so the change was dropped altogether.
    struct Case {
        const char *name;
        std::string full_path;
        Event events;
        std::vector<std::string> queued;  // paths queued afterwards
        Type type;
    };
    // Folders are reported without a trailing slash but queued with one: "gen" becomes "gen/". The
    // last case cuts the slash off the root and appends "x/a.txt", so a root of "/tmp/ws/" would
    // give "/tmp/wsx/a.txt". It shares the root's text but not its folder, and a prefix check
    // without the slash would let it in.
    const Case cases[] = {
        {"ignored file", path("x.o"), Event::ADDED, {}, Type::NONE},
        {"ignored folder with an exception below", path("gen"), Event::ADDED, {path("gen/")}, Type::PATHS},
        {"folder modified", path("dir"), Event::MODIFIED, {}, Type::NONE},
        {"folder modified and removed", path("dir"), Event::MODIFIED | Event::REMOVED, {}, Type::NONE},
        {"folder added", path("dir"), Event::ADDED, {path("dir/")}, Type::PATHS},
        {"file", path("a.txt"), Event::MODIFIED, {path("a.txt")}, Type::PATHS},
        {"removal of an untracked, unknown path", path("nothing.txt"), Event::REMOVED, {}, Type::NONE},
        {"metadata folder", path(".kez/x"), Event::MODIFIED, {}, Type::NONE},
        {"server folder", path(".kez_server/x"), Event::MODIFIED, {}, Type::NONE},
        {"outside the workspace", "/elsewhere/a.txt", Event::MODIFIED, {}, Type::NONE},
        {"sibling sharing the root's prefix", ws_.root().substr(0, ws_.root().size() - 1) + "x/a.txt",
         Event::MODIFIED, {}, Type::NONE},
    };
    for (const Case &c : cases) {
        // Every case starts without a pending request; a type left by the previous one would
        // change how the next is handled.
        request() = {};
        client().time_can_reconcile = 0;
        change(c.full_path, c.events);
        std::vector<std::string> queued;
        for (const Kez_Reconcile_Path &p : request().paths) queued.push_back(p.full_path);
        EXPECT_EQ(queued, c.queued) << c.name;
        EXPECT_EQ(request().type, c.type) << c.name;
        // The clock is held at 500, so an accepted change is due at exactly 500.3.
        EXPECT_EQ(client().time_can_reconcile, c.type == Type::NONE ? 0 : monotonic_seconds() + 0.3) << c.name;
    }

    // Lost events on a folder ask for everything.
    request() = {};
    {
        Log_Capture log;
        change(path("dir"), Event::SCAN_CHILDREN);
        EXPECT_EQ(request().type, Type::FULL);
        EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "OS notified that there were too many changes in file system which "
                                                 "caused it to discard events. Requesting a full reconcile..."));
    }
    // With FULL pending a file only pushes the due time; the client's own writes in its metadata folders do not.
    clock_advance(1);
    // FULL is still pending from the block above, and a full walk will find the file anyway, so
    // its path is not queued. The clock stands at 501, which makes the run due at 501.3. The
    // metadata changes at 501.1 must leave that as it is, or the client's own log writes could
    // keep putting off its run.
    change(path("a.txt"), Event::MODIFIED);
    EXPECT_TRUE(request().paths.empty());
    EXPECT_DOUBLE_EQ(client().time_can_reconcile, monotonic_seconds() + 0.3);
    const double due = client().time_can_reconcile;
    clock_advance(0.1);
    change(path(".kez/logs/log.txt"), Event::MODIFIED);
    change(path(".kez_server/x"), Event::ADDED);
    EXPECT_DOUBLE_EQ(client().time_can_reconcile, due);
    EXPECT_EQ(request().type, Type::FULL);

    // The root itself: the queue emptied, FULL asked, the root queued.
    request() = {};
    // Queued first, so that there is something for the change of the root to throw out.
    request_path("a.txt", Event::MODIFIED);
    change(ws_.root(), Event::ADDED);
    ASSERT_EQ(request().paths.size(), 1u);
    EXPECT_EQ(request().paths[0].full_path, ws_.root());
    EXPECT_EQ(request().type, Type::FULL);

    // `.kez_locks` makes the next run reread the patterns and is queued like any file.
    request() = {};
    change(path(".kez_locks"), Event::MODIFIED);
    EXPECT_TRUE(request().reload_locks);
    ASSERT_EQ(request().paths.size(), 1u);

    // A path request clears the revert flag of an earlier type request.
    request() = {};
    kez_client_request_reconcile(client(), Type::PATHS, true, nullptr);
    EXPECT_TRUE(request().revert_local_changes);
    request_path("a.txt", Event::MODIFIED);
    EXPECT_FALSE(request().revert_local_changes);

    // No paths, no queued request.
    kez_client_queue_reconcile(client(), {});
    EXPECT_TRUE(client().request_queue.requests.empty());
    // Queueing does not filter: both entries, even the one with an empty path, end up in a single
    // queued request.
    std::vector<Kez_Reconcile_Path> paths = {{path("a.txt"), Event::MODIFIED}, {"", Event::ADDED}};
    kez_client_queue_reconcile(client(), paths);
    ASSERT_EQ(client().request_queue.requests.size(), 1u);
    EXPECT_EQ(client().request_queue.requests[0].data.reconcile.paths.size(), 2u);
    EXPECT_EQ(client().request_queue.requests[0].project_id, 1u);
}

TEST_F(Client_Reconcile, ChangedIgnoreFileCancelsTheRunAndReloads) {
    // Large enough that a tick whose deadline has already come cannot finish hashing it, which
    // leaves the run in progress for the request below.
    test_write(path("big.bin"), std::string(9 << 20, 'x'));
    kez_client_request_reconcile(client(), Type::FULL, false, nullptr);
    kez_client_reconcile(client());
    tick(0);  // walked; the deadline stops the hashing
    ASSERT_EQ(run_record().state, Run_State::COMPUTING_CHECKSUMS);
    Log_Capture log;
    // The cancel happens inside this call, without another tick. Statuses computed under the old
    // patterns would be wrong, so the run is dropped, and the path is not queued because the full
    // reload covers it.
    request_path(".kez_ignore", Event::MODIFIED);
    EXPECT_TRUE(log.has(Kez_Log_Level::INFO, "Kez ignore file changed, requesting reload and full reconcile"));
    EXPECT_EQ(client().state, Kez_Client_State::IDLE);
    EXPECT_EQ(run_record().state, Run_State::NONE);
    EXPECT_EQ(request().type, Type::FULL_RELOAD_IGNORE);
    EXPECT_TRUE(request().paths.empty());
    // Even with FULL pending, the ignore file gets through.
    request().type = Type::FULL;
    request_path(".kez_ignore", Event::MODIFIED);
    EXPECT_EQ(request().type, Type::FULL_RELOAD_IGNORE);
}

TEST_F(Client_Reconcile, ChangedFileBeingUploadedAbortsItsShelve) {
    test_write(path("a.txt"), "a");
    full_run();
    Kez_Workspace_Changelist *ws_cl = kez_workspace_create_changelist(client().workspace, true);
    // The id is kept because both the file and the shelve refer to the changelist by it.
    const int32_t ws_cl_id = ws_cl->id;
    kez_workspace_add_file_to_changelist(client().workspace, *file("a.txt"), ws_cl_id);
    // The shelve is set up by hand, with no upload behind it. The file is UPLOADING in the
    // changelist, and shelve 7 names that same changelist through `ws_cl_id`; together they tie
    // the changed path to the shelve that has to go.
    file("a.txt")->state = Kez_Workspace_File_State::UPLOADING;
    Kez_Changelist_Shelve shelve;
    shelve.id = 7;
    shelve.ws_cl_id = ws_cl_id;
    client().connection.shelves_in_progress.push_back(std::move(shelve));
    client().state = Kez_Client_State::SHELVING;
    Log_Capture log;
    request_path("a.txt", Event::MODIFIED);
    EXPECT_TRUE(log.has(Kez_Log_Level::WARN, "a.txt was being shelved and was changed, will abort shelve 7")) << log.text();
    EXPECT_TRUE(client().connection.shelves_in_progress.empty());
}

TEST_F(Client_Reconcile, DeletedWorkspaceFilesAreRequestedAsRemoved) {
    test_write(path("a/b.txt"), "b");
    test_write(path("a/c.txt"), "c");
    full_run();
    // No watcher is running on the folder, so the requests checked below come from the deletion
    // itself, not from kernel events.
    EXPECT_TRUE(kez_delete_ws_file_recursive(*file("a/"), path("a/"), client()));
    EXPECT_NE(::access(path("a").c_str(), F_OK), 0);
    std::vector<std::string> queued;
    for (const Kez_Reconcile_Path &p : request().paths) {
        EXPECT_EQ(p.events, Event::REMOVED) << p.full_path;
        queued.push_back(p.full_path);
    }
    // The files come before their folder, the order in which they have to leave the disk, since
    // only an empty folder can be removed.
    EXPECT_EQ(queued, (std::vector<std::string>{path("a/b.txt"), path("a/c.txt"), path("a/")}));
    run();
    EXPECT_EQ(file("a/"), nullptr);
    EXPECT_TRUE(test_check_tree(client()).empty()) << test_check_tree(client());
}

// ---- the run --------------------------------------------------------------------------------------------------------

TEST_F(Client_Reconcile, PathsAreMergedBeforeTheWalk) {
    test_write(path("a/b.txt"), "b");
    test_write(path("a/c.txt"), "c");
    full_run();
    // Four requests shrink to one. The two for `a/` join their events, and the files below are
    // covered by the folder, even the one spelled `A/`. The files' MODIFIED is not carried over to
    // the folder's entry.
    request_path("a/b.txt", Event::MODIFIED);
    request_path("A/c.txt", Event::MODIFIED);
    request_path("a/", Event::ADDED);
    request_path("a/", Event::ATTRIBUTES_CHANGED);
    kez_client_reconcile(client());
    ASSERT_EQ(run_record().reconcile_paths.size(), 1u);
    EXPECT_EQ(run_record().reconcile_paths[0].full_path, path("a/"));
    EXPECT_EQ(run_record().reconcile_paths[0].events, Event::ADDED | Event::ATTRIBUTES_CHANGED);
    EXPECT_TRUE(request().paths.empty());
    while (client().state == Kez_Client_State::RECONCILING) tick();

    // Two requests for one path give one entry with both events.
    request_path("a/b.txt", Event::MODIFIED);
    request_path("a/b.txt", Event::ATTRIBUTES_CHANGED);
    kez_client_reconcile(client());
    // The run is left unfinished on purpose: only the merged list matters here, and it is ready as
    // soon as the run has started.
    ASSERT_EQ(run_record().reconcile_paths.size(), 1u);
    EXPECT_EQ(run_record().reconcile_paths[0].events, Event::MODIFIED | Event::ATTRIBUTES_CHANGED);
}

TEST_F(Client_Reconcile, NothingToHashEndsInTheTickItStarted) {
    test_write(path("a.txt"), "a");
    full_run();
    EXPECT_TRUE(test_check_tree(client()).empty()) << test_check_tree(client());
    Log_Capture log;
    // The first run stored the checksum and the file has not changed since, so the walk finds
    // nothing to hash and the single tick both walks and finishes. The log begins after the first
    // run, hence one summary line.
    EXPECT_EQ(full_run(), 1);
    EXPECT_TRUE(count(log, Kez_Log_Level::INFO, "Reconciled Changes (", true) == 1) << log.text();
}

TEST_F(Client_Reconcile, RemovalWhileAFullRunHashesRestartsIt) {
    // Keeps the run hashing past `tick(0)`, so the removal arrives after the walk has already seen
    // `b.txt`.
    test_write(path("a.txt"), std::string(5 << 20, 'a'));
    test_write(path("b.txt"), "b");
    ws_.commit(client(), {"a.txt", "b.txt"});
    kez_client_request_reconcile(client(), Type::FULL, false, nullptr);
    kez_client_reconcile(client());
    tick(0);
    ASSERT_EQ(run_record().state, Run_State::COMPUTING_CHECKSUMS);
    ::unlink(path("b.txt").c_str());
    request_path("b.txt", Event::REMOVED);
    Log_Capture log;
    // The walk's result no longer matches the disk, so this tick gives the run up instead of
    // finishing it. The queued path is dropped in favour of a new FULL request, whose walk will
    // notice the removal.
    tick();
    EXPECT_TRUE(count(log, Kez_Log_Level::DEBUG, "Needs restart reconcile: Kez_Client_Reconcile.cpp:", true) == 1) << log.text();
    EXPECT_EQ(client().state, Kez_Client_State::IDLE);
    EXPECT_EQ(request().type, Type::FULL);
    EXPECT_TRUE(request().paths.empty());
    run();
    ASSERT_NE(file("b.txt"), nullptr);
    // The file is gone from disk but stays in the tree as DEL, because the committed revision
    // still has it. An uncommitted file would have nothing to be deleted from.
    EXPECT_EQ(file("b.txt")->transient_data.status, Status::DEL);
}

TEST_F(Client_Reconcile, EmptyChangelistsAreRemovedAtTheEnd) {
    full_run();
    ASSERT_TRUE(client().workspace.ws_changelists.empty());
    Kez_Workspace &workspace = client().workspace;
    Kez_Workspace_Changelist *first = kez_workspace_create_changelist(workspace, true);
    // Copied now, since the pointer may not survive the creation of further changelists.
    const int32_t default_id = first->id;
    kez_workspace_create_changelist(workspace, false);                  // empty: goes
    kez_workspace_create_changelist(workspace, false)->comment = "wip";  // a comment keeps it
    full_run();
    // The default changelist is just as empty as the one that goes, but it stays as long as
    // another one is left.
    ASSERT_EQ(workspace.ws_changelists.size(), 2u);
    EXPECT_EQ(workspace.ws_changelists[0].id, default_id);
    EXPECT_EQ(workspace.ws_changelists[1].comment, "wip");
    // Without its comment the second changelist has nothing to keep it. It and the default one
    // then go in the same run.
    workspace.ws_changelists[1].comment.clear();
    full_run();
    EXPECT_TRUE(workspace.ws_changelists.empty()) << "the default one goes once it is the last and empty";
}

TEST_F(Client_Reconcile, LargeFileIsHashedOverManyTicksWithItsFileKeptOpen) {
    const std::string content(40 << 20, 'z');
    test_write(path("big.bin"), content);
    kez_client_request_reconcile(client(), Type::FULL, false, nullptr);
    kez_client_reconcile(client());
    int ticks = 0;
    bool open_between_ticks = false;
    double worst_overshoot = 0;
    while (client().state == Kez_Client_State::RECONCILING && ticks < 10000) {
        // Two milliseconds per tick are far too few for 40 MiB, so the hashing has to pause and
        // resume many times. The checksum at the end shows that no bytes were lost or read twice
        // between ticks.
        tick(0.002);
        // Measured right after the tick against the deadline that the tick has just set; a
        // negative value means it ended early and leaves the maximum alone.
        worst_overshoot = std::max(worst_overshoot, monotonic_seconds() - app->frame_end_time);
        if (run_record().state == Run_State::COMPUTING_CHECKSUMS && run_record().file.is_open())
            open_between_ticks = true;
        ticks++;
    }
    EXPECT_GT(ticks, 2);
    EXPECT_TRUE(open_between_ticks);
    EXPECT_LT(worst_overshoot, 1.0) << "a tick goes past its deadline by one read at most";
    EXPECT_EQ(file("big.bin")->fs_data.checksum, test_content_checksum(path("big.bin")));
    // Differs from a cancelled run, which keeps its buffer for the next one.
    EXPECT_EQ(run_record().file_buffer, nullptr) << "the read buffer goes with the hashing";
}

// ---- checksums and statuses -----------------------------------------------------------------------------------------

TEST_F(Client_Reconcile, ContentKindAndNoCommitText) {
    // The contents are built around the read size, because the text search and the check for zero
    // bytes must both carry over from one read to the next.
    constexpr size_t READ = KEZ_RECONCILE_READ_SIZE;
    struct Case {
        const char *name;
        std::string content;
        Kez_Content_Type kind;
        bool in_file;
    };
    const std::string four_mib(READ, 'x');
    // In the straddling case the first read ends in "#noc" and the second begins with "ommit", so
    // a search that starts afresh with each read would miss it. A beginning cut off by the end of
    // the file is no match. A zero byte makes the file binary and cancels a match, even one
    // already found in an earlier read. The length 13 is given because the literal would otherwise
    // end at its zero byte.
    const Case cases[] = {
        {"exactly one read", four_mib, Kez_Content_Type::TEXT, false},
        {"text straddling two reads", std::string(READ - 4, 'x') + "#nocommit tail", Kez_Content_Type::TEXT, true},
        {"text in one read", "line\n#nocommit\n", Kez_Content_Type::TEXT, true},
        {"ends with the text's beginning", "abc #noco", Kez_Content_Type::TEXT, false},
        {"partial text then other bytes", "#nocom#nocomm", Kez_Content_Type::TEXT, false},
        {"zero byte before the text", std::string("a\0b #nocommit", 13), Kez_Content_Type::BINARY, false},
        {"zero byte in a later read than the text", "#nocommit" + std::string(READ, 'y') + std::string(1, '\0'),
         Kez_Content_Type::BINARY, false},
        {"empty", "", Kez_Content_Type::TEXT, false},
    };
    for (size_t i = 0; i < std::size(cases); i++) test_write(path(tprint("f%.txt", i)), cases[i].content);
    full_run();
    for (size_t i = 0; i < std::size(cases); i++) {
        const Kez_Workspace_File *f = file(tprint("f%.txt", i));
        ASSERT_NE(f, nullptr) << cases[i].name;
        EXPECT_EQ(f->fs_data.content, cases[i].kind) << cases[i].name;
        EXPECT_EQ(has_any(f->fs_data.no_commit, Kez_No_Commit::IN_FILE), cases[i].in_file) << cases[i].name;
        // Holds for every kind: the checksum covers the whole file, including what follows a match
        // or a zero byte.
        EXPECT_EQ(f->fs_data.checksum, test_content_checksum(path(tprint("f%.txt", i)))) << cases[i].name;
        EXPECT_EQ(f->state, Kez_Workspace_File_State::IDLE) << cases[i].name;
        EXPECT_EQ(f->transient_data.status, Status::ADD) << cases[i].name;
    }
    // The empty text finds nothing.
    app->preferences.no_commit.clear();
    // This file had the flag from the run above, so the new run has to take it away, not merely
    // leave it unset.
    test_write(path("f2.txt"), "again\n#nocommit\n");
    full_run(Type::FULL_DISCARD_CACHED);
    EXPECT_FALSE(has_any(file("f2.txt")->fs_data.no_commit, Kez_No_Commit::IN_FILE));
}

TEST_F(Client_Reconcile, StatusAgainstTheRevisionTheWorkspaceHolds) {
    test_write(path("same.txt"), "same");
    test_write(path("changed.txt"), "before");
    test_write(path("empty.txt"), "");
    // This file gets two revisions, to tell the one the workspace holds from the one its current
    // changelist would give.
    test_write(path("mine.txt"), "at ten");
    const uint32_t ten = ws_.commit(client(), {"same.txt", "changed.txt", "empty.txt", "mine.txt"});
    test_write(path("mine.txt"), "at twelve, from this workspace");
    const uint32_t twelve = ws_.commit(client(), {"mine.txt"});
    // Puts the workspace at the first commit while listing the second as its own. `mine.txt` is
    // then held at the later revision; compared with the earlier one it would wrongly show as MOD.
    client().workspace.current_cl_id = ten;
    client().workspace.committed_cl_ids = {twelve};
    kez_workspace_update_assets(client().workspace, true);
    // Both "before" and "after!" are six bytes long, so the size gives nothing away and only the
    // checksum shows the change.
    test_write(path("changed.txt"), "after!");
    test_write(path("new.txt"), "new");
    // Known to the project, unknown to the branch.
    kez_project_assign_asset_path(*kez_client_get_project(client()), "stray.txt");
    test_write(path("stray.txt"), "stray");
    full_run();

    // `stray.txt` has an asset path in the project but no revision on the branch, so it counts as
    // added, just like a file nobody knew.
    struct Row {
        const char *path;
        Status status;
    } rows[] = {{"same.txt", Status::NONE}, {"changed.txt", Status::MOD}, {"empty.txt", Status::NONE},
                {"mine.txt", Status::NONE}, {"new.txt", Status::ADD},     {"stray.txt", Status::ADD}};
    for (const Row &row : rows) {
        ASSERT_NE(file(row.path), nullptr) << row.path;
        EXPECT_EQ(file(row.path)->transient_data.status, row.status) << row.path;
    }
    EXPECT_EQ(file("empty.txt")->fs_data.content, Kez_Content_Type::TEXT);
    // An empty file has checksum 0, so a zero here is a real result.
    EXPECT_EQ(file("empty.txt")->fs_data.checksum, 0u);
    // Changed files land in the default changelist, made for them.
    Kez_Workspace_Changelist *ws_cl = kez_workspace_get_default_changelist(client().workspace, false);
    ASSERT_NE(ws_cl, nullptr);
    EXPECT_EQ(file("changed.txt")->transient_data.ws_cl_id, ws_cl->id);
    EXPECT_EQ(file("new.txt")->transient_data.ws_cl_id, ws_cl->id);
    // 0 stands for no changelist: an unchanged file is not put into one.
    EXPECT_EQ(file("same.txt")->transient_data.ws_cl_id, 0);
    EXPECT_TRUE(test_check_tree(client()).empty()) << test_check_tree(client());
}

TEST_F(Client_Reconcile, LockPatternsAskForAutomaticLocksUnlessReverting) {
    test_write(path("art.psd"), "v1");
    test_write(path(".kez_locks"), "*.psd\n");
    ws_.commit(client(), {"art.psd"});
    // Loads the patterns directly, so the runs below know `*.psd` without a change of `.kez_locks`
    // having been reported.
    kez_ws_file_db_load_locks(client().workspace);
    full_run();
    test_write(path("art.psd"), "v2, edited");
    // The run sees the edit and sets MOD, yet asks for no lock, since a file about to be reverted
    // does not need one.
    full_run(Type::FULL, /*revert=*/true);
    EXPECT_EQ(file("art.psd")->transient_data.status, Status::MOD);
    EXPECT_TRUE(client().request_queue.requests.empty()) << "a reverting run asks for no locks";
    // Edits the file once more, so the run without revert has a fresh change to act on.
    test_write(path("art.psd"), "v3, edited again");
    full_run();
    ASSERT_EQ(client().request_queue.requests.size(), 1u) << "offline: the lock request waits in the queue";
    const Kez_Queued_Request &queued = client().request_queue.requests[0];
    EXPECT_EQ(queued.type, Kez_Queued_Request_Type::LOCK_ASSETS);
    // Exactly one asset: `.kez_locks` is changed too, being new, but does not match its own
    // pattern.
    EXPECT_EQ(queued.data.lock_assets.asset_ids, std::vector<uint32_t>{file("art.psd")->asset_id});
}

// ---- what must never keep a command from ending ---------------------------------------------------------------------

TEST_F(Client_Reconcile, UnreadableFilesAreLeftOutOfTheRun) {
    test_write(path("locked.txt"), "secret");
    test_write(path("pipe.txt"), "was a file");
    test_write(path("fine.txt"), "fine");
    const std::string locked = path("locked.txt");
    // Stands in for open() during the run: one path fails, all others reach the real call. The
    // path is captured by copy, so the hook does not depend on the local. Failing here works for
    // every user, whereas root could read the file whatever its mode.
    run_record().open_file = [locked](const char *full_path, int flags) {
        if (full_path == locked) {
            // The warning prints the text of this errno, which the expectation below rebuilds from
            // EACCES.
            errno = EACCES;
            return -1;
        }
        return ::open(full_path, flags);
    };
    kez_client_request_reconcile(client(), Type::FULL, false, nullptr);
    kez_client_reconcile(client());
    // The walk sees three regular files and lists them for hashing. The pipe is swapped in
    // afterwards, so the hashing and not the walk has to notice it.
    tick(0);
    ASSERT_EQ(run_record().state, Run_State::COMPUTING_CHECKSUMS);
    ::unlink(path("pipe.txt").c_str());
    ASSERT_EQ(::mkfifo(path("pipe.txt").c_str(), 0644), 0);
    Log_Capture log;
    // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is given, and none ever
    // comes here. The time limit below bounds what the swap may cost.
    const double started = monotonic_seconds();
    while (client().state == Kez_Client_State::RECONCILING) tick();
    EXPECT_LT(monotonic_seconds() - started, 2.0);
    EXPECT_EQ(count(log, Kez_Log_Level::WARN, tprint("Couldn't checksum %, leaving it out of this reconcile (%)",
                                                    locked, std::strerror(EACCES))),
              1)
        << log.text();
    EXPECT_EQ(count(log, Kez_Log_Level::WARN, tprint("Couldn't checksum %, leaving it out of this reconcile (not a "
                                                    "regular file)",
                                                    path("pipe.txt"))),
              1)
        << log.text();
    EXPECT_EQ(request().type, Type::NONE) << "nothing restarts";
    EXPECT_EQ(file("locked.txt")->state, Kez_Workspace_File_State::IDLE);
    // With the stored time cleared, the file cannot pass for unchanged in the next walk.
    EXPECT_EQ(file("locked.txt")->fs_data.time, Timestamp128{}) << "the next run looks at it again";
    EXPECT_EQ(file("fine.txt")->fs_data.checksum, test_content_checksum(path("fine.txt")));
}

TEST_F(Client_Reconcile, RunThatKeepsRestartingStopsUntilTheNextChange) {
    test_write(path("a.txt"), "a");
    // Every open reports the file as missing although the walk has just seen it. Unlike EACCES,
    // which leaves the file out, this means that the disk changed during the run, so each run asks
    // for another.
    run_record().open_file = [](const char *, int) {
        errno = ENOENT;
        return -1;
    };
    Log_Capture log;
    kez_client_request_reconcile(client(), Type::FULL, false, nullptr);
    int runs = 0;
    // `run` does not wait for the due time, so the restarts follow each other at once. The limit
    // of 20 only ends the loop should the client never give up.
    while (request().type != Type::NONE && runs < 20) {
        run();
        runs++;
    }
    // The first run and ten restarts. The eleventh run logs the error and leaves no request
    // behind, which ends the loop; another change is needed to start again.
    EXPECT_EQ(runs, 11);
    EXPECT_EQ(count(log, Kez_Log_Level::ERROR, "Reconcile keeps restarting (Kez_Client_Reconcile.cpp:", true), 1)
        << log.text();
    EXPECT_EQ(client().state, Kez_Client_State::IDLE);
    // A run that finishes starts the count again.
    run_record().open_file = nullptr;
    full_run();
    EXPECT_EQ(run_record().restarts_in_a_row, 0);
}

TEST_F(Client_Reconcile, UnreadableIgnoreFileDelaysTheRunTenTimesAtMost) {
    test_write(path(".kez_ignore"), "*.o\n");
    // Loads `*.o` while the file can still be read; these are the patterns that have to survive
    // the failures below.
    full_run(Type::FULL_RELOAD_IGNORE);
    // Larger than an ignore file may be: it cannot be reread.
    ASSERT_EQ(::truncate(path(".kez_ignore").c_str(), int64_t{17} << 20), 0);
    Log_Capture log;
    kez_client_request_reconcile(client(), Type::FULL_RELOAD_IGNORE, false, nullptr);
    // Each attempt ends before a run starts and leaves the request pending, so calling again is
    // enough to retry. Calling directly also skips the 0.3s between attempts.
    for (int attempt = 0; attempt < 10; attempt++) {
        kez_client_reconcile(client());
        EXPECT_EQ(client().state, Kez_Client_State::IDLE) << attempt;
    }
    EXPECT_EQ(count(log, Kez_Log_Level::WARN, "Failed to reload .kez_ignore file, most likely some editor is preventing "
                                             "us from accessing it. Will retry in 0.3s..."),
              10)
        << log.text();
    // The eleventh attempt goes ahead with the old patterns instead of putting the run off again.
    kez_client_reconcile(client());
    EXPECT_TRUE(log.has(Kez_Log_Level::WARN, "Couldn't reload .kez_ignore, keeping the patterns loaded before"));
    EXPECT_EQ(client().state, Kez_Client_State::RECONCILING);
    while (client().state == Kez_Client_State::RECONCILING) tick();
    // `x.o` is still ignored: the failed reloads did not empty the patterns.
    EXPECT_EQ(kez_workspace_get_ignore_relative_path_norm(client().workspace, "x.o"), Kez_Ignore::IGNORED);
}

TEST_F(Client_Reconcile, FileThatNeverStopsChangingDoesNotHoldTheQueue) {
    test_write(path("log.txt"), "start\n");
    full_run();
    watch();
    bool step_ran = false;
    // The lambda below captures nothing, so it reaches the test's local flag through this static
    // pointer.
    static bool *ran = nullptr;
    ran = &step_ran;
    // The step that waits behind the reconcile. It is marked as able to run offline because this
    // client has no server; otherwise it would be held back for another reason than the one
    // tested.
    Kez_Queued_Request &queued = kez_queued_request_create(client(), Kez_Queued_Request_Type::CONFLICT_LIST, 0, 0);
    queued.can_run_offline = true;
    queued.proc = [](Kez_Client &, Kez_Queued_Request &, bool &done) {
        *ran = true;
        // Marks the request as finished.
        done = true;
    };
    // Written by this thread and read by the writer, hence atomic.
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        const int fd = ::open(path("log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        while (!stop) {
            (void)!::write(fd, "line\n", 5);
            // Shorter than the 0.3s that each change adds, so the due time keeps moving away
            // before it is reached. Only the limit on the total delay lets the run start.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(fd);
    });
    // Let the writer make the reconcile pending first.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const double started = monotonic_seconds();
    // Gives up after 10 seconds, so a queue that is held for good fails the test instead of
    // hanging it.
    while (!step_ran && monotonic_seconds() - started < 10) {
        // Room for a run of one file to end within its pass on a loaded machine: a change that lands while a run
        // still hashes asks for the next run, which holds the queue for one more delay.
        app->frame_end_time = monotonic_seconds() + 0.25;
        // Uses the client's whole update instead of `tick`, since the test is about how watcher,
        // reconcile and queue take turns.
        kez_client_update(client(), 1.0f / 60);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const double waited = monotonic_seconds() - started;
    // The writer uses `stop` by reference, so it is stopped and joined before the test can return.
    // The waiting time is taken first, to leave the join out of it.
    stop = true;
    writer.join();
    EXPECT_TRUE(step_ran);
    // The run is due after the longest delay and the step follows it; one more delay is left for an unlucky change
    // during the run.
    EXPECT_LT(waited, 2 * KEZ_RECONCILE_LONGEST_DELAY_SECONDS + 0.5);
}

} // namespace
