// An edit saved while a get runs, end to end: the real `kez-cli server` on a free loopback port and two workspaces of
// ada's, each command a real kez-cli process. Workspace A commits a large file (sparse on A's disk past its first
// megabytes) and a change to a small text file; workspace B runs get-latest in the background and, while the large
// file downloads, appends a line to the small file. No reconcile runs while B gets, so only a look at the disk right
// before the copy writes can tell; B's line must survive the get, as a conflict that conflict-list shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "cli_harness.h"
#include "server_process.h"

namespace {

namespace fs = std::filesystem;

const std::string PASSWORD = "kez-get-edit-e2e";
// The large file: 1 GiB, its first 32 MiB incompressible so that its download takes a while.
const int64_t BIG_BYTES = int64_t{1} << 30;
const size_t BIG_HEAD_BYTES = size_t{32} << 20;

// Whether B has begun to store the content of changelist 2: a chunk file of its revision in the local store.
bool downloading_cl_2(const std::string &workspace_root) {
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(workspace_root + ".kez/1/cls/000/2/1/", error)) {
        const std::string name = entry.path().filename().string();
        std::error_code size_error;
        if (name.find_first_not_of("0123456789") == std::string::npos && fs::file_size(entry.path(), size_error) > 0 &&
            !size_error)
            return true;
    }
    return false;
}

// The number of temporary files of a get left under `folder`.
int get_temp_files(const std::string &folder) {
    int found = 0;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder))
        if (entry.path().string().ends_with(".kez_get")) found++;
    return found;
}

TEST(Get_Edit_E2e, AnEditSavedWhileAGetRunsIsKeptAndListedAsAConflict) {
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    Cli_Workspace a, b;
    const Cli_Run first = a.init_new_user(server.port(), "ada@example.com", PASSWORD);
    ASSERT_EQ(first.status, 0) << first.output;
    b.share_home_with(a);
    const Cli_Run second = b.kez({"init", "-email", "ada@example.com", "-host", "127.0.0.1:" + server.port_text()});
    ASSERT_EQ(second.status, 0) << second.output;

    write_file(a.root() + "big.bin", "small for now\n");
    write_file(a.root() + "c1.txt", "first line\n");
    expect_lines(a.kez({"commit", "-ws_cl", "0", "-message", "first"}), {"Committed changelist 1"});
    expect_lines(b.kez({"get-latest"}), {"Get 1 succeeded, Current changelist 1."});
    ASSERT_EQ(read_file(b.root() + "c1.txt"), "first line\n");

    write_file(a.root() + "big.bin", generated_bytes(BIG_HEAD_BYTES, 7));
    fs::resize_file(a.root() + "big.bin", static_cast<uintmax_t>(BIG_BYTES));  // the rest sparse on A's disk
    write_file(a.root() + "c1.txt", "first line\nA's line\n");
    expect_lines(a.kez({"commit", "-ws_cl", "0", "-message", "big"}, 600), {"Committed changelist 2"});

    Cli_Background get({"get-latest"}, b.root(), b.home());
    ASSERT_TRUE(get.started());
    // The edit lands while the content downloads: before the get's conflict phase and its copy.
    ASSERT_TRUE(wait_until([&] { return downloading_cl_2(b.root()); }, 300)) << get.output();
    {
        const int fd = ::open((b.root() + "c1.txt").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char held[64] = {};
        const ssize_t n = ::pread(fd, held, sizeof held, 0);
        ASSERT_EQ(std::string(held, n > 0 ? static_cast<size_t>(n) : 0), "first line\n")
            << "the get wrote c1.txt before the edit";
        const std::string line = "B's line\n";
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }
    ASSERT_EQ(get.wait(600), 0) << get.output();
    const std::string got = get.output();
    EXPECT_NE(got.find("Get 2 succeeded, Current changelist 2."), std::string::npos) << got;

    EXPECT_EQ(read_file(b.root() + "c1.txt"), "first line\nB's line\n") << got;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(b.root() + "big.bin")), BIG_BYTES);
    EXPECT_EQ(get_temp_files(b.root()), 0);
    const Cli_Run conflicts = b.kez({"conflict-list"});
    EXPECT_EQ(conflicts.status, 0) << conflicts.output;
    EXPECT_TRUE(conflicts.has("c1.txt")) << conflicts.output;
    EXPECT_FALSE(conflicts.has("big.bin")) << conflicts.output;
    expect_lines(b.kez({"changes"}), {"Current Changelist: 2 (Head: 2)\n", "c1.txt"});
}

}  // namespace
