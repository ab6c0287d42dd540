// A full or read-only disk is named in the error, end to end: the real `kez-cli` server and clients with a folder of
// theirs on a small tmpfs, or the server folder behind a read-only bind mount. The mounts are made in a mount
// namespace of the test process's own, so nothing it mounts is seen outside it and the processes it starts; where the
// test may not mount (no CAP_SYS_ADMIN), the tests are skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "damaged_files.h"
#include "server_process.h"
#include "test_support.h"

namespace {

const std::string DISK_PASSWORD = "kez-disk-faults-e2e";

// Moves the test process into a mount namespace of its own, once; false when it may not mount there.
bool private_mounts() {
    static const bool ready =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ready;
}

// A mount over an existing folder, taken off again (detached) when the record goes.
class Scoped_Mount {
public:
    explicit Scoped_Mount(std::string folder) : folder_(std::move(folder)) {}
    ~Scoped_Mount() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    Scoped_Mount(const Scoped_Mount &) = delete;
    Scoped_Mount &operator=(const Scoped_Mount &) = delete;

    // An empty tmpfs of `bytes`, private to the owner.
    bool tmpfs(int64_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        return mounted_;
    }
    // The folder itself, read-only: what a disk remounted read-only after an error looks like, even to root.
    bool read_only() {
        mounted_ = ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) == 0;
        return mounted_ &&
               ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }

private:
    std::string folder_;
    bool mounted_ = false;
};

// Ada's new workspace `ws` on `server`, with `file` holding `bytes` committed as changelist 1.
void ada_commits_first(const Server_Process &server, Cli_Workspace &ws, const std::string &file,
                       const std::string &bytes, const std::string &message) {
    const Cli_Run init = ws.init_new_user(server.port(), "ada@example.com", DISK_PASSWORD);
    ASSERT_EQ(init.status, 0) << init.output;
    write_file(ws.root() + file, bytes);
    expect_lines(ws.kez({"commit", "-ws_cl", "0", "-message", message}), {"Committed changelist 1"});
}

TEST(Disk_Faults_E2e, AnUploadOntoAFullServerDiskSaysSoToTheLogAndTheUser) {
    if (!private_mounts()) GTEST_SKIP() << "mounting is not permitted here";
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    Cli_Workspace ws;
    ASSERT_NO_FATAL_FAILURE(ada_commits_first(server, ws, "notes.txt", "first\n", "first"));

    // Changelist 2's content lands on a disk of 256 KiB, which a megabyte that does not compress overflows; the free
    // space the server checks before the upload is that of its folder's own disk.
    const std::string cl_folder = server.folder() + "1/cls/000/2/";
    std::filesystem::create_directories(cl_folder);
    Scoped_Mount disk(cl_folder);
    ASSERT_TRUE(disk.tmpfs(256 << 10));
    write_file(ws.root() + "big.bin", generated_bytes(size_t{1} << 20, 57));
    const Cli_Run run = ws.kez({"commit", "-ws_cl", "0", "-message", "big"});
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_TRUE(run.has("STORAGE_NO_FREE_SPACE")) << run.output;
    EXPECT_TRUE(run.has("there is not enough free disk space available on the server")) << run.output;
    // The uploads sent after the one that failed are not errors of their own: the shelve had ended with the cause.
    EXPECT_FALSE(run.has("SHELVE_NOT_FOUND")) << run.output;
    const std::string log = server.log();
    EXPECT_NE(log.find("Failed to compress uploaded data for "), std::string::npos) << log;
    EXPECT_NE(log.find("aborting shelve. Cause: no space left on the server's disk (No space left on device)"),
              std::string::npos)
        << log;
}

TEST(Disk_Faults_E2e, AGetOntoAFullWorkspaceDiskSaysSo) {
    if (!private_mounts()) GTEST_SKIP() << "mounting is not permitted here";
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    Cli_Workspace a, b;
    ASSERT_NO_FATAL_FAILURE(ada_commits_first(server, a, "big.bin", generated_bytes(size_t{1} << 20, 58), "big"));

    // B's workspace is on a disk of 512 KiB: room for its records, not for the megabyte it gets.
    b.share_home_with(a);
    Scoped_Mount disk(b.root());
    ASSERT_TRUE(disk.tmpfs(512 << 10));
    const Cli_Run second = b.kez({"init", "-email", "ada@example.com", "-host", "127.0.0.1:" + server.port_text()});
    ASSERT_EQ(second.status, 0) << second.output;
    const Cli_Run get = b.kez({"get-latest"});
    EXPECT_NE(get.status, 0) << get.output;
    EXPECT_TRUE(get.has("of downloaded content to chunk 0 of [cl:1#1]. Cause: the workspace's disk is full (No space "
                        "left on device)"))
        << get.output;
}

TEST(Disk_Faults_E2e, AReadOnlyServerFolderIsNamedNotTakenForAnotherServer) {
    if (!private_mounts()) GTEST_SKIP() << "mounting is not permitted here";
    // A folder a server has run in (its log folder there) and a new one (the log folder cannot be made).
    for (const bool has_run : {true, false}) {
        SCOPED_TRACE(has_run ? "a folder a server has run in" : "a new folder");
        Server_Process server;
        if (has_run) {
            ASSERT_TRUE(server.start()) << server.console();
            ASSERT_EQ(server.stop(), 0);
        }
        Scoped_Mount read_only(server.folder());
        ASSERT_TRUE(read_only.read_only());
        const Run_Result run = run_kez(server.arguments(), {}, {"KEZ_TEST_BIND_ADDRESS=127.0.0.1"});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_NE(run.errors.find("The server folder " + server.folder() + " is read-only (Read-only file system)"),
                  std::string::npos)
            << run.errors;
        EXPECT_EQ(run.errors.find("another server"), std::string::npos) << run.errors;
    }
}

// The project folder of a running server turned read-only: the shelve of a new changelist failed with
// SHELVE_CANNOT_CREATE and the log said only "failed to write to .../cl.db_2.temp".
TEST(Disk_Faults_E2e, AReadOnlyProjectFolderUnderARunningServerIsNamed) {
    if (!private_mounts()) GTEST_SKIP() << "mounting is not permitted here";
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    Cli_Workspace ws;
    ASSERT_NO_FATAL_FAILURE(ada_commits_first(server, ws, "notes.txt", "first\n", "first"));

    Scoped_Mount read_only(server.folder() + "1");
    ASSERT_TRUE(read_only.read_only());
    write_file(ws.root() + "notes.txt", "second\n");
    const Cli_Run run = ws.kez({"commit", "-ws_cl", "0", "-message", "second"});
    EXPECT_NE(run.status, 0) << run.output;
    ASSERT_EQ(0, server.stop());
    const std::string log = server.log();
    EXPECT_TRUE(line_with_both(log, "cl.db", "(Read-only file system)")) << log;
}

// A workspace on a read-only disk ended with "Are you sure you don't have another Kez client running on ...?" after
// a wait for the other client; the log's folder could not be written, which is said at once.
TEST(Disk_Faults_E2e, AReadOnlyWorkspaceIsNamedNotTakenForAnotherClient) {
    if (!private_mounts()) GTEST_SKIP() << "mounting is not permitted here";
    Server_Process server;
    ASSERT_TRUE(server.start()) << server.console();
    Cli_Workspace ws;
    ASSERT_NO_FATAL_FAILURE(ada_commits_first(server, ws, "notes.txt", "first\n", "first"));

    Scoped_Mount read_only(ws.root());
    ASSERT_TRUE(read_only.read_only());
    const Cli_Run run = ws.kez({"changes"});
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_TRUE(run.has("the workspace folder is read-only (Read-only file system)")) << run.output;
    EXPECT_FALSE(run.has("another Kez client")) << run.output;
    EXPECT_FALSE(run.has("Will retry")) << run.output;
}

}  // namespace
