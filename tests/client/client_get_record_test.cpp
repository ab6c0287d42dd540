// What a get records of the files it writes, on a real client against the real server: the next reconcile takes a file
// written well before the get ended as written (not read back), and reads again one whose time does not tell a later
// edit apart (written in the second the get ended in), so that an edit of the same size made between the get's write
// and that reconcile, within the same tick of the file system's clock, is seen. File times are set from the copy's hook
// (on the temporary file, after its last block), so nothing waits for the clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <set>

#include "client_get_fixture.h"

namespace {

using get_fixture::names::Type;
using get_fixture::names::text;

struct Record_Row {
    const char *file;
    bool in_base;           // else new in the got changelist
    int mtime_from_now;     // seconds: the written file's modification time, relative to the real clock
    bool edited;            // after the get: same size, other bytes, the time the get wrote put back
    bool read_again;        // by the next reconcile
    Kez_Workspace_File_Status status;
};

TEST_F(Client_Get_Test, TheNextReconcileTrustsWhatTheGetWroteUnlessItsTimeCannotTellAnEditApart) {
    const Record_Row rows[] = {
        {"old_kept.txt", true, -100, false, false, Kez_Workspace_File_Status::NONE},
        {"new_kept.txt", false, -100, false, false, Kez_Workspace_File_Status::NONE},
        // The edit keeps size and time: only reading the file can see it.
        {"old_late.txt", true, 100, true, true, Kez_Workspace_File_Status::MOD},
        {"new_late.txt", false, 100, true, true, Kez_Workspace_File_Status::MOD},
        {"old_late_untouched.txt", true, 100, false, true, Kez_Workspace_File_Status::NONE},
    };
    std::map<std::string, std::vector<uint8_t>> at_base;
    std::vector<Commit_File> base_files, next_files;
    for (const Record_Row &row : rows) {
        if (row.in_base) {
            at_base[row.file] = text(std::string(row.file) + " base\n");
            base_files.push_back({row.file, at_base[row.file]});
        }
        next_files.push_back({row.file, text(std::string(row.file) + " from the get\n")});
    }
    const uint32_t base = commit(base_files);
    const uint32_t next = commit(next_files);
    Kez_Client &client = make_client(base, at_base);

    Kez_Changelist_Get &get = client.connection.get_in_progress;
    start_get(Type::GET_CL, {next, 1}, changed_in(next));
    ASSERT_EQ(get.state, Kez_Changelist_Get_State::COPYING) << log_.text();
    std::set<std::string> stamped;
    get.on_block_copied = [&] {
        for (const Record_Row &row : rows) {
            if (!get.workspace_relative_path.ends_with(row.file)) continue;
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            timespec times[2] = {{0, UTIME_OMIT}, now};
            times[1].tv_sec += row.mtime_from_now;
            ASSERT_EQ(::futimens(get.workspace_file.fd, times), 0);
            stamped.insert(row.file);
        }
    };
    // The clock stands still while the get ends, so the reconcile its own writes ask for (due at once) waits for the
    // edits below.
    clock_set(timestamp_now(), monotonic_seconds());
    run_get();
    clock_release();
    get.on_block_copied = nullptr;
    ASSERT_EQ(client.workspace.current_cl_id, next) << log_.text();
    ASSERT_EQ(stamped.size(), std::size(rows));

    for (const Record_Row &row : rows) {
        if (!row.edited) continue;
        struct stat written {};
        ASSERT_EQ(::stat(path(row.file).c_str(), &written), 0);
        std::vector<uint8_t> bytes = read(row.file);
        std::reverse(bytes.begin(), bytes.end());
        write(row.file, bytes);
        const timespec times[2] = {written.st_atim, written.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path(row.file).c_str(), times, 0), 0);
    }
    std::vector<std::string> opened;
    client.reconcile_in_progress.open_file = [&](const char *full_path, int flags) {
        opened.emplace_back(full_path);
        return ::open(full_path, flags);
    };
    reconcile();
    client.reconcile_in_progress.open_file = nullptr;

    for (const Record_Row &row : rows) {
        SCOPED_TRACE(row.file);
        const bool read_again = std::find(opened.begin(), opened.end(), path(row.file)) != opened.end();
        EXPECT_EQ(read_again, row.read_again);
        const Kez_Workspace_File *file = ws_file(row.file);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->transient_data.status, row.status);
    }
}

}  // namespace
