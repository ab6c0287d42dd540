// The copy phase and the end of a get, on a real client against the real server: a revision written exactly (empty
// to 20 MB, folders, deletions) across ticks, the progress lines, the end of each outcome, and failures that leave the
// workspace file as it was with no temporary file left anywhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "client_get_fixture.h"

namespace {

namespace fs = std::filesystem;
using get_fixture::names::Type;
using get_fixture::names::bytes_of;

constexpr size_t BIG = 20 * 1024 * 1024;

// The "Processed %/% assets (%)" lines, as the counts they show.
std::vector<std::pair<int64_t, int64_t>> progress_lines(const Log_Capture &log) {
    std::vector<std::pair<int64_t, int64_t>> found;
    for (const std::string &line : log.lines) {
        long long done = 0, steps = 0;
        if (std::sscanf(line.c_str(), "Processed %lld/%lld assets", &done, &steps) == 2)
            found.emplace_back(done, steps);
    }
    return found;
}

TEST_F(Client_Get_Test, GetOfANewRevisionWritesExactlyWhatWasCommitted) {
    const uint32_t base = commit({{"old/kept.bin", bytes_of(3000, 1)},
                                  {"old/gone.bin", bytes_of(10, 2)},
                                  {"old/gone_already.bin", bytes_of(10, 8)},
                                  {"dead/", {}},
                                  {"dead/inner.bin", bytes_of(100, 3)}});
    const std::map<std::string, std::vector<uint8_t>> files = {{"old/kept.bin", bytes_of(3000, 1)},
                                                               {"old/gone.bin", bytes_of(10, 2)},
                                                               {"dead/inner.bin", bytes_of(100, 3)}};
    const std::map<std::string, std::vector<uint8_t>> incoming = {{"new/empty.bin", {}},
                                                                  {"new/one.bin", bytes_of(1, 4)},
                                                                  {"new/block.bin", bytes_of(65'536, 5)},
                                                                  {"new/block_and_one.bin", bytes_of(65'537, 6)},
                                                                  {"new/big.bin", bytes_of(BIG, 7)}};
    std::vector<Commit_File> changes = {{"new/", {}},
                                        {"new/sub/", {}},
                                        {"old/gone.bin", {}, true},
                                        {"old/gone_already.bin", {}, true},
                                        {"dead/inner.bin", {}, true},
                                        {"dead/", {}, true}};
    for (const auto &[file, bytes] : incoming) changes.push_back({file, bytes});
    const uint32_t next = commit(changes);

    Kez_Client &client = make_client(base, files);
    ASSERT_TRUE(ws_file("old/gone.bin"));
    // Deleted by the user already: its deletion is simply done.
    ASSERT_EQ(ws_file("old/gone_already.bin")->transient_data.status, Kez_Workspace_File_Status::DEL);
    log_.clear();
    start_get(Type::GET_CL, {next, 1}, changed_in(next));
    const int64_t steps = static_cast<int64_t>(client.connection.get_in_progress.assets.size());
    const int64_t ticks = run_get(0.002);

    for (const auto &[file, bytes] : incoming) EXPECT_EQ(read(file), bytes) << file;
    EXPECT_TRUE(fs::is_directory(path("new/sub/")));
    EXPECT_EQ(read("old/kept.bin"), bytes_of(3000, 1));
    EXPECT_FALSE(fs::exists(path("old/gone.bin")));
    EXPECT_FALSE(fs::exists(path("old/gone_already.bin")));
    EXPECT_EQ(log_.text().find("Failed"), std::string::npos) << log_.text();
    EXPECT_FALSE(fs::exists(path("dead/"))) << log_.text();
    EXPECT_GT(ticks, 2) << "the 20 MB copy must span several ticks";
    // Set up once, continued across ticks, verified once.
    const std::string copying = tprint("Copying %0new/big.bin (", prefix_);
    EXPECT_EQ(1, std::count_if(log_.lines.begin(), log_.lines.end(),
                               [&](const std::string &line) { return line.starts_with(copying); }));
    EXPECT_TRUE(log_.has(Kez_Log_Level::INFO, tprint("Processed %/% assets (100.00%%)", steps, steps))) << log_.text();
    const std::string succeeded =
        tprint("Get %1 succeeded, Current changelist %1. Time elapsed:", kez_cl_id_tprint(next));
    EXPECT_NE(log_.text().find(succeeded), std::string::npos)
        << log_.text();
    EXPECT_EQ(client.workspace.current_cl_id, next);
    EXPECT_NE(read_file(root_ + ".kez/workspace.cfg").find(tprint("current_cl_id = %", next)), std::string::npos);
    EXPECT_EQ(client.connection.get_in_progress.state, Kez_Changelist_Get_State::NONE);
    EXPECT_TRUE(temp_files().empty());
    // Each progress line crosses a tenth the one before it did not.
    int64_t last_tenth = 0;
    for (auto [done, all] : progress_lines(log_)) {
        const int64_t tenth = static_cast<int64_t>(static_cast<float>(done) / static_cast<float>(all) / 0.1f);
        EXPECT_GT(tenth, last_tenth) << done << "/" << all;
        last_tenth = tenth;
    }
}

TEST_F(Client_Get_Test, SliceStopsAtTheDeadlineAndGoesOnWhereItStopped) {
    constexpr int64_t BLOCK = 65'536;
    const std::vector<uint8_t> content = bytes_of(10 * BLOCK + 11, 2);
    const uint32_t base = commit({{"seed.bin", bytes_of(10, 1)}});
    const uint32_t next = commit({{"big.bin", content}});
    Kez_Client &client = make_client(base, {{"seed.bin", bytes_of(10, 1)}});
    start_get(Type::GET_CL, {next, 1}, changed_in(next));
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    log_.clear();

    // The clock seam: every block written takes 4 ms.
    clock_set(timestamp_now(), 100);
    get.on_block_copied = [] { clock_advance(0.004); };
    // A deadline already passed: nothing is started.
    app->frame_end_time = monotonic_seconds();
    kez_client_get_copy(client);
    EXPECT_EQ(get.index_sent, 0);
    EXPECT_EQ(get.bytes_ack, 0);
    // Ticks of 10 ms: the deadline is tested before every block, so a slice stops after the block that passes it
    // (three blocks, 2 ms late) and the next one goes on from there.
    std::vector<int64_t> written;
    while (client.state == Kez_Client_State::GETTING && written.size() < 100) {
        const int64_t before = get.bytes_ack;
        app->frame_end_time = monotonic_seconds() + 0.010;
        kez_client_get_copy(client);
        EXPECT_LT(monotonic_seconds() - app->frame_end_time, 0.004 + 1e-9) << "more than one block past the deadline";
        written.push_back(client.state == Kez_Client_State::GETTING ? get.bytes_ack - before : -1);
    }
    clock_release();
    EXPECT_EQ(written, (std::vector<int64_t>{3 * BLOCK, 3 * BLOCK, 3 * BLOCK, -1}));
    EXPECT_EQ(read("big.bin"), content);
    EXPECT_EQ(1, std::count_if(log_.lines.begin(), log_.lines.end(),
                               [](const std::string &line) { return line.starts_with("Copying "); }));
    EXPECT_EQ(client.workspace.current_cl_id, next);
}

TEST_F(Client_Get_Test, GetAssetsOnlyWritesNothingAndEndsInItsFirstSlice) {
    const uint32_t base = commit({{"a.bin", bytes_of(100, 1)}});
    const uint32_t next = commit({{"a.bin", bytes_of(200, 2)}, {"b.bin", bytes_of(300, 3)}});
    Kez_Client &client = make_client(base, {{"a.bin", bytes_of(100, 1)}});
    // Ended by the first slice of its copy, although its deadline had passed.
    start_get(Type::GET_ASSETS_ONLY, {next, 1}, changed_in(next));
    EXPECT_EQ(client.state, Kez_Client_State::IDLE);
    EXPECT_TRUE(kez_project_get_manifest_entry(*project(), next, 1, asset_id("b.bin"))) << "downloaded all the same";
    EXPECT_EQ(read("a.bin"), bytes_of(100, 1));
    EXPECT_FALSE(fs::exists(path("b.bin")));
    EXPECT_NE(log_.text().find("Get assets succeeded. Time elapsed:"), std::string::npos) << log_.text();
    EXPECT_EQ(client.workspace.current_cl_id, base);
}

TEST_F(Client_Get_Test, GetWithoutStepsToAnotherChangelistAsksForAFullReconcile) {
    const uint32_t base = commit({{"a.bin", bytes_of(100, 1)}});
    const uint32_t next = commit({{"b.bin", bytes_of(100, 2)}});
    Kez_Client &client = make_client(base, {{"a.bin", bytes_of(100, 1)}});
    log_.clear();
    start_get(Type::GET_CL, {next, 1}, {});
    // Seen with the clock standing still: the reconcile is due at once, and would otherwise have run on the same tick.
    clock_set(timestamp_now(), monotonic_seconds());
    EXPECT_TRUE(tick_until([&] { return client.state == Kez_Client_State::IDLE; }));
    EXPECT_EQ(client.workspace.current_cl_id, next);
    EXPECT_EQ(client.reconcile_request.type, Kez_Reconcile_Type::FULL);
    EXPECT_LE(client.time_can_reconcile, monotonic_seconds());
    clock_release();
    EXPECT_TRUE(progress_lines(log_).empty()) << log_.text();
}

// A copy that fails for any reason leaves the workspace file as it was, counts one error and leaves no temporary file.
TEST_F(Client_Get_Test, FailedCopiesLeaveTheWorkspaceAsItWas) {
    const std::vector<uint8_t> old_bytes = bytes_of(5000, 1);
    const std::vector<uint8_t> new_bytes = bytes_of(150'000, 2);
    const uint32_t base = commit({{"f.bin", old_bytes}, {"dir/", {}}, {"dir/g.bin", old_bytes}});
    const uint32_t next = commit({{"f.bin", new_bytes}, {"dir/g.bin", new_bytes}});
    Kez_Client &client = make_client(base, {{"f.bin", old_bytes}, {"dir/g.bin", old_bytes}});
    Kez_Project &project = *this->project();
    // Where f.bin's stored content lies, once each case has downloaded it.
    Kez_Changelist_Manifest_Entry entry;
    std::string chunk;
    const std::string manifest = kez_project_get_cl_revision_path_talloc(project, next, 1, "manifest");
    const std::string other = dir_.path() + "elsewhere/";
    fs::create_directories(other);
    const std::string full = path("f.bin");
    // A workspace changelist linked to a shelf since committed: only a successful GET_CL drops the link.
    Kez_Workspace_Changelist *linked = kez_workspace_create_changelist(client.workspace, false);
    linked->shelf_id = {base, 1};
    linked->comment = "linked";
    const int32_t linked_id = linked->id;

    const auto patch = [&](int64_t at, int32_t value) {
        const int fd = ::open(chunk.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, &value, sizeof value, at), static_cast<ssize_t>(sizeof value));
        ::close(fd);
    };
    struct Case {
        const char *name;
        Type type;
        std::string file;
        std::function<void()> damage;
        std::string reason;  // empty: the copy succeeds over what stood in the way
    };
    const std::vector<Case> cases = {
        {"chunk cut short", Type::GET_CL, "f.bin",
         [&] { fs::resize_file(chunk, static_cast<uintmax_t>(entry.offset + entry.size / 2)); },
         "couldn't read the compressed block"},
        {"flipped byte", Type::GET_CL, "f.bin",
         [&] {
             // A literal near the end of the last block (LZ4 ends every block with literals): it decodes, wrongly.
             const int fd = ::open(chunk.c_str(), O_RDWR);
             uint8_t byte = 0;
             ASSERT_EQ(::pread(fd, &byte, 1, entry.offset + entry.size - 2), 1);
             byte ^= 0x01;
             ASSERT_EQ(::pwrite(fd, &byte, 1, entry.offset + entry.size - 2), 1);
             ::close(fd);
         },
         tprint("incorrect checksum detected (expected % and computed ", kez_content_checksum(new_bytes))},
        {"missing manifest entry", Type::GET_CL, "f.bin", [&] { fs::remove(manifest); },
         "couldn't find it in the manifest"},
        {"missing chunk file", Type::GET_CL, "f.bin", [&] { fs::remove(chunk); },
         tprint("couldn't open chunk %", chunk)},
        {"block size above the buffer", Type::GET_CL, "f.bin",
         [&] { patch(entry.offset, static_cast<int32_t>(KEZ_GET_READ_BUFFER_SIZE + 1)); },
         "read an invalid compressed block size (131073 bytes)"},
        {"negative block size", Type::GET_CL, "f.bin", [&] { patch(entry.offset, -5); },
         "read an invalid compressed block size (-5 bytes)"},
        {"non-empty folder in the way", Type::GET_ASSETS, "f.bin",
         [&] {
             fs::remove(full);
             fs::create_directories(full);
             test_write(full + "/keep.txt", "keep");
         },
         tprint("couldn't open workspace file %", full)},
        {"symbolic link as the target", Type::GET_ASSETS, "f.bin",
         [&] {
             fs::remove(full);
             fs::create_symlink(other + "target.bin", full);
         },
         tprint("couldn't open workspace file %", full)},
        {"symbolic link as a parent folder", Type::GET_ASSETS, "dir/g.bin",
         [&] {
             fs::remove_all(path("dir/"));
             fs::create_directory_symlink(other, path("dir"));
         },
         tprint("couldn't open workspace file %", path("dir/g.bin"))},
        {"read-only file in the way", Type::GET_ASSETS, "f.bin",
         [&] { fs::permissions(full, fs::perms::owner_read); }, ""},
        {"empty folder in the way", Type::GET_ASSETS, "f.bin",
         [&] {
             fs::remove(full);
             fs::create_directories(full);
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The workspace as it was, and the content downloaded again.
        std::error_code ignored;
        fs::remove_all(full, ignored);
        fs::remove_all(path("dir"), ignored);
        write("f.bin", old_bytes);
        write("dir/g.bin", old_bytes);
        clear_local_content();
        start_get(c.type, {next, 1}, {asset({next, 1}, c.file)});
        if (c.file == "f.bin") {
            const Kez_Changelist_Manifest_Entry *found =
                kez_project_get_manifest_entry(project, next, 1, asset_id("f.bin"));
            ASSERT_TRUE(found);
            entry = *found;
            chunk = kez_project_get_manifest_chunk_path_talloc(project, next, 1, entry.chunk);
            kez_project_free_old_manifests(project, 0);
        }
        c.damage();
        log_.clear();
        run_get();

        EXPECT_TRUE(temp_files().empty());
        EXPECT_TRUE(fs::is_empty(other));
        if (c.reason.empty()) {
            EXPECT_EQ(read(c.file), new_bytes) << log_.text();
            continue;
        }
        EXPECT_NE(log_.text().find(c.reason), std::string::npos) << log_.text();
        if (fs::is_regular_file(fs::symlink_status(path(c.file)))) {
            EXPECT_EQ(read(c.file), old_bytes);
        }
        if (c.type == Type::GET_CL) {
            EXPECT_NE(log_.text().find(tprint("Get % failed with 1 error(s), staying on changelist %. Time elapsed:",
                                              kez_cl_id_tprint(next), kez_cl_id_tprint(base))),
                      std::string::npos)
                << log_.text();
        } else {
            EXPECT_NE(log_.text().find("Get assets failed with 1 error(s)"), std::string::npos) << log_.text();
        }
        EXPECT_EQ(client.workspace.current_cl_id, base);
        const Kez_Workspace_Changelist *still = kez_workspace_get_changelist(client.workspace, linked_id);
        ASSERT_TRUE(still);
        EXPECT_EQ(still->shelf_id, (Kez_Shelf_Id{base, 1}));
        EXPECT_EQ(still->comment, "linked");
    }
}

// Asset names come from the server: a path into the workspace's own folders is refused like a link, one error each.
// The server refuses such names when they are shelved, so the client's mirror is given them here as a hostile server
// would send them: two folders at the root renamed to the workspace's own folders.
TEST_F(Client_Get_Test, PathsIntoTheWorkspacesOwnFoldersAreRefused) {
    const uint32_t base = commit({{"seed.bin", bytes_of(10, 1)}});
    const std::string test_folder = prefix_;
    prefix_.clear();  // these paths start at the workspace root
    const uint32_t next =
        commit({{"kez_forged/evil.bin", bytes_of(100, 2)}, {"kez_server_forged/evil.bin", bytes_of(100, 3)}});
    make_client(base, {});
    struct Forged {
        const char *folder;
        const char *name;
        const char *file;
    };
    const Forged forged[] = {{"kez_forged/", ".kez/", "kez_forged/evil.bin"},
                             {"kez_server_forged/", ".kez_server/", "kez_server_forged/evil.bin"}};
    for (const Forged &f : forged) {
        Kez_Asset *folder = kez_asset_db_get(branch()->asset_db, asset_id(f.folder));
        ASSERT_TRUE(folder && !folder->names.empty()) << f.folder;
        folder->names.back().true_name = f.name;
    }
    log_.clear();
    start_get(Type::GET_ASSETS, {next, 1}, changed_in(next));
    run_get();
    EXPECT_FALSE(fs::exists(root_ + ".kez/evil.bin"));
    EXPECT_FALSE(fs::exists(root_ + ".kez_server/"));
    for (const Forged &f : forged)
        EXPECT_TRUE(log_.has(Kez_Log_Level::ERROR, tprint("Failed to copy % from %, couldn't open workspace file %",
                                                          kez_asset_id_tprint(asset_id(f.file)),
                                                          kez_shelf_id_tprint({next, 1}),
                                                          root_ + f.name + "evil.bin")))
            << log_.text();
    EXPECT_NE(log_.text().find("Get assets failed with 4 error(s)"), std::string::npos) << log_.text();
    EXPECT_TRUE(temp_files().empty());
    // Gone again from the shared project, whose head the other tests get whole.
    commit({{"kez_forged/evil.bin", {}, true}, {"kez_server_forged/evil.bin", {}, true}, {"kez_forged/", {}, true},
            {"kez_server_forged/", {}, true}});
    prefix_ = test_folder;
}

// The client as a command runs it (tests/tools/client_driver), stopped by SIGKILL in the middle of a 20 MB copy (which
// pauses after each block, else it may end before the test sees it begin): the workspace file keeps its old content
// whole, and what the copy wrote is at most a temporary file in the metadata folder.
TEST_F(Client_Get_Test, ProcessKilledInTheMiddleOfACopyLeavesTheOldFileIntact) {
    const std::vector<uint8_t> old_bytes = bytes_of(70'000, 1);
    const uint32_t base = commit({{"big.bin", old_bytes}});
    const uint32_t next = commit({{"big.bin", bytes_of(BIG, 2)}});
    const std::vector<std::string> env = driven_workspace("killed@kez.test");
    ASSERT_FALSE(HasFailure());
    // At the base with the driver's own get.
    const Run_Result at_base = run_program(DRIVER, {root_, "get", "-cl", std::to_string(base)}, root_, env);
    ASSERT_EQ(at_base.exit_status, 0) << at_base.output << at_base.errors;
    ASSERT_EQ(read("big.bin"), old_bytes);

    const std::string output = dir_.path() + "driver.out";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (::chdir(root_.c_str()) != 0) ::_exit(126);
        ::putenv(const_cast<char *>(env[0].c_str()));
        ::execl(DRIVER.c_str(), DRIVER.c_str(), root_.c_str(), "get", "-cl", std::to_string(next).c_str(),
                "-block_pause_ms", "10", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Stopped once the temporary file holds part of the content.
    const auto partly_copied = [&] {
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root_ + ".kez/")) {
            std::error_code ignored;
            if (entry.path().string().ends_with(".kez_get") && fs::file_size(entry.path(), ignored) > 0) return true;
        }
        return false;
    };
    const bool caught = wait_until(partly_copied, 120);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(caught) << read_file(output);
    EXPECT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(read("big.bin"), old_bytes);
    const std::vector<std::string> left = temp_files();
    for (const std::string &temp : left) EXPECT_TRUE(temp.starts_with(root_ + ".kez/")) << temp;

    // The get run again takes the place of what the stopped one left.
    const Run_Result again = run_program(DRIVER, {root_, "get", "-cl", std::to_string(next)}, root_, env);
    ASSERT_EQ(again.exit_status, 0) << again.output << again.errors;
    EXPECT_EQ(read("big.bin"), bytes_of(BIG, 2));
    EXPECT_TRUE(temp_files().empty()) << left.size() << " left by the stopped get";
}

// New files whose content has arrived are written in batches on two threads. A file the workspace does not know, made
// at one of their paths, is kept: the batch stops there, the copy keeps the file, and every other file arrives whole.
TEST_F(Client_Get_Test, BatchOfNewFilesKeepsAFileMadeAtOneOfItsPathsAndWritesTheRest) {
    const uint32_t base = commit({{"seed.bin", bytes_of(10, 1)}});
    std::vector<Commit_File> files;
    for (int i = 0; i < 12; i++)
        files.push_back({tprint("batch/f%.bin", i), bytes_of(3'000 + 700 * static_cast<size_t>(i), 10 + i)});
    files.push_back({"late/big.bin", bytes_of(BIG, 4)});
    const uint32_t next = commit(files);
    Kez_Client &client = make_client(base, {{"seed.bin", bytes_of(10, 1)}});
    // The small files first: the big one still downloads once they have arrived.
    std::vector<Kez_Shelve_Asset> assets = changed_in(next);
    const uint32_t big = asset_id("late/big.bin");
    std::stable_partition(assets.begin(), assets.end(), [&](const Kez_Shelve_Asset &item) { return item.asset_id != big; });
    begin_get(Type::GET_CL, {next, 1}, assets);
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    ASSERT_EQ(get.transfers.size(), files.size());
    EXPECT_TRUE(tick_until([&] { return get.transfers[11].state == Kez_Asset_Transfer_State::FINISHED; }, 120, -1))
        << log_.text();
    ASSERT_EQ(get.state, Kez_Changelist_Get_State::DOWNLOADING);
    EXPECT_FALSE(fs::exists(path("batch/f0.bin")));

    write("batch/f5.bin", get_fixture::text("the user's own"));
    app->frame_end_time = monotonic_seconds() + 60;
    kez_client_handle_get_in_progress(client);
    EXPECT_EQ(get.state, Kez_Changelist_Get_State::DOWNLOADING);
    for (int i = 0; i < 12; i++) {
        if (i == 5) continue;
        EXPECT_EQ(read(files[static_cast<size_t>(i)].path), files[static_cast<size_t>(i)].bytes) << i;
    }
    EXPECT_EQ(read("batch/f5.bin"), get_fixture::text("the user's own"));
    EXPECT_TRUE(temp_files().empty());
    EXPECT_FALSE(fs::exists(path("late/big.bin")));

    run_get();
    EXPECT_EQ(read("late/big.bin"), bytes_of(BIG, 4));
    EXPECT_EQ(read("batch/f5.bin"), get_fixture::text("the user's own"));
    EXPECT_TRUE(temp_files().empty());
}

// The copy runs beside the download: a file whose content has arrived is in the workspace while later content still
// downloads, and a get cancelled then leaves whole files only, no temporary file and the workspace on its changelist.
TEST_F(Client_Get_Test, ArrivedContentIsWrittenWhileTheRestDownloadsAndACancelThenLeavesNoHalfFile) {
    const uint32_t base = commit({{"seed.bin", bytes_of(10, 1)}});
    const std::vector<uint8_t> small = bytes_of(5'000, 2), middle = bytes_of(16 * 65'536, 3);
    const uint32_t next =
        commit({{"early/small.bin", small}, {"early/middle.bin", middle}, {"late/big.bin", bytes_of(BIG, 4)}});
    Kez_Client &client = make_client(base, {{"seed.bin", bytes_of(10, 1)}});
    // The transfers in this order: the big one still downloads once the first two have arrived.
    std::vector<Kez_Shelve_Asset> assets = changed_in(next);
    const std::vector<uint32_t> order = {asset_id("early/small.bin"), asset_id("early/middle.bin"),
                                         asset_id("late/big.bin")};
    const auto rank = [&](const Kez_Shelve_Asset &item) {
        return std::find(order.begin(), order.end(), item.asset_id) - order.begin();
    };
    std::stable_sort(assets.begin(), assets.end(),
                     [&](const Kez_Shelve_Asset &a, const Kez_Shelve_Asset &b) { return rank(a) < rank(b); });
    begin_get(Type::GET_CL, {next, 1}, assets);
    Kez_Changelist_Get &get = client.connection.get_in_progress;
    ASSERT_EQ(get.transfers.size(), 3u);
    // With every deadline passed nothing is copied: one answer per tick until the middle file has arrived.
    EXPECT_TRUE(tick_until([&] { return get.transfers[1].state == Kez_Asset_Transfer_State::FINISHED; }, 120, -1))
        << log_.text();
    ASSERT_EQ(get.state, Kez_Changelist_Get_State::DOWNLOADING);
    EXPECT_FALSE(fs::exists(path("early/small.bin")));

    // A copy with time left: the small file whole, then the middle one stopped after its first two blocks.
    int64_t blocks = 0;
    get.on_block_copied = [&] {
        if (++blocks == 3) app->frame_end_time = monotonic_seconds();
    };
    app->frame_end_time = monotonic_seconds() + 60;
    kez_client_handle_get_in_progress(client);
    get.on_block_copied = nullptr;
    EXPECT_EQ(get.state, Kez_Changelist_Get_State::DOWNLOADING);
    EXPECT_EQ(read("early/small.bin"), small);
    EXPECT_TRUE(fs::is_directory(path("late/")));
    EXPECT_FALSE(fs::exists(path("early/middle.bin")));
    EXPECT_EQ(temp_files().size(), 1u) << "the middle file's first blocks wait in a temporary file";
    EXPECT_FALSE(fs::exists(path("late/big.bin")));
    EXPECT_TRUE(std::any_of(log_.lines.begin(), log_.lines.end(), [&](const std::string &line) {
        return line.starts_with(tprint("Copying %0early/small.bin (", prefix_));
    })) << log_.text();

    kez_client_get_cancel(client);
    EXPECT_EQ(client.state, Kez_Client_State::IDLE);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(read("early/small.bin"), small);
    EXPECT_FALSE(fs::exists(path("early/middle.bin")));
    EXPECT_FALSE(fs::exists(path("late/big.bin")));
    EXPECT_EQ(client.workspace.current_cl_id, base);
}

// Gets other than of a changelist keep their phases apart, and a get run with time to spare still ends as before:
// every file exact, the download's last line before the copy's, and the get's success last.
TEST_F(Client_Get_Test, ACopyBesideTheDownloadEndsTheGetAsTheCopyPhaseDoes) {
    const uint32_t base = commit({{"seed.bin", bytes_of(10, 1)}});
    const std::map<std::string, std::vector<uint8_t>> incoming = {{"new/a.bin", bytes_of(3'000, 5)},
                                                                  {"new/b.bin", bytes_of(200'000, 6)},
                                                                  {"new/c.bin", bytes_of(BIG / 4, 7)}};
    std::vector<Commit_File> changes;
    for (const auto &[file, bytes] : incoming) changes.push_back({file, bytes});
    const uint32_t next = commit(changes);
    Kez_Client &client = make_client(base, {{"seed.bin", bytes_of(10, 1)}});
    log_.clear();
    begin_get(Type::GET_CL, {next, 1}, changed_in(next));
    run_get(0.01);

    for (const auto &[file, bytes] : incoming) EXPECT_EQ(read(file), bytes) << file;
    EXPECT_EQ(client.workspace.current_cl_id, next);
    EXPECT_TRUE(temp_files().empty());
    const auto at = [&](const std::string &start) {
        const auto found = std::find_if(log_.lines.begin(), log_.lines.end(),
                                        [&](const std::string &line) { return line.starts_with(start); });
        return found - log_.lines.begin();
    };
    const auto downloaded = at("Downloaded 3/3 assets (100.00%)");
    const auto succeeded = at(tprint("Get %1 succeeded", kez_cl_id_tprint(next)));
    ASSERT_LT(downloaded, static_cast<std::ptrdiff_t>(log_.lines.size())) << log_.text();
    ASSERT_LT(succeeded, static_cast<std::ptrdiff_t>(log_.lines.size())) << log_.text();
    EXPECT_LT(downloaded, succeeded);
    EXPECT_LT(at(tprint("Copying %0new/c.bin (", prefix_)), succeeded);
    const std::vector<std::pair<int64_t, int64_t>> progress = progress_lines(log_);
    ASSERT_FALSE(progress.empty()) << log_.text();
    EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>{4, 4})) << log_.text();
}

} // namespace
