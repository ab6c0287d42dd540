// The workspace client's reconcile as a command runs it (the client driver with its watcher): a file replaced by a
// FIFO never holds the command, and a run killed at any moment while it hashes leaves a workspace whose next run
// gives exactly the statuses of an uninterrupted one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reconcile_fixture.h"
#include "test_support.h"

namespace {

const std::string DRIVER = std::string(KEZ_TOOLS_DIR) + "/client_driver";

// The status lines of the driver's output ("   [*] a.txt"), without the log lines around them.
std::string statuses(const std::string &output) {
    std::string lines;
    size_t at = 0;
    for (size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string_view line(output.data() + at, end - at + 1);
        if (line.starts_with("   [")) lines += line;
    }
    return lines;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Client_Reconcile_E2e : public ::testing::Test {
protected:
    Client_Reconcile_E2e() : root_(dir_.path() + "ws/"), ws_(root_) {
        app->version = KEZ_VERSION;
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(root_);
        ws_.create();
    }

    Run_Result reconcile() { return run_program(DRIVER, {root_, "reconcile"}, root_, {"HOME=" + home_}); }

    // Starts the driver's reconcile with its output thrown away; its pid.
    pid_t start_reconcile() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (::chdir(root_.c_str()) != 0) ::_exit(127);
            const std::string home = "HOME=" + home_;
            ::putenv(const_cast<char *>(home.c_str()));
            ::execl(DRIVER.c_str(), DRIVER.c_str(), root_.c_str(), "reconcile", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    Test_Cli_App app_;
    Temp_Dir dir_;
    std::string home_ = dir_.path() + "home/";
    std::string root_;
    Test_Reconcile_Workspace ws_;
};

TEST_F(Client_Reconcile_E2e, FileReplacedByAFifoDoesNotHoldTheCommand) {
    test_write(ws_.path("a.txt"), "a");
    test_write(ws_.path("b.txt"), "b");
    ASSERT_EQ(::mkfifo(ws_.path("pipe").c_str(), 0644), 0);
    const auto started = std::chrono::steady_clock::now();
    const Run_Result result = reconcile();
    EXPECT_LT(seconds_since(started), 2.0 + 5.0) << "sanitized start-up included";
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_NE(result.output.find("   [+] a.txt\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("   [+] b.txt\n"), std::string::npos) << result.output;
}

TEST_F(Client_Reconcile_E2e, KilledWhileHashingTheNextRunGivesTheSameStatuses) {
    // Twenty files committed small, then grown (sparsely) to 100 MiB each: 2 GiB to hash, no disk used.
    std::vector<std::string> paths;
    for (int i = 0; i < 20; i++) {
        paths.push_back(tprint("data/part%.bin", i));
        test_write(ws_.path(paths.back()), tprint("part %", i));
    }
    {
        std::unique_ptr<Kez_Client> client = ws_.open();
        ws_.commit(*client, paths);
    }
    for (int i = 0; i < 20; i++) {
        const int64_t size = int64_t{100} << 20;
        ASSERT_EQ(::truncate(ws_.path(paths[static_cast<size_t>(i)]).c_str(), size), 0);
        if (i % 2 == 0) continue;
        // Half of them hold data beyond the hole too.
        const int fd = ::open(ws_.path(paths[static_cast<size_t>(i)]).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
        ::close(fd);
    }

    // The statuses an uninterrupted run gives, measured on a copy of the workspace's metadata.
    const std::string kez = root_ + ".kez";
    const std::string saved = dir_.path() + "kez-saved";
    std::filesystem::copy(kez, saved, std::filesystem::copy_options::recursive);
    const auto started = std::chrono::steady_clock::now();
    const Run_Result baseline = reconcile();
    const double run_seconds = seconds_since(started);
    ASSERT_EQ(baseline.exit_status, 0) << baseline.errors;
    const std::string expected = statuses(baseline.output);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 20) << baseline.output;

    std::mt19937 random(12345);
    std::uniform_real_distribution<double> moment(0.05, std::max(0.1, run_seconds));
    for (int kill_index = 0; kill_index < 20; kill_index++) {
        std::filesystem::remove_all(kez);
        std::filesystem::copy(saved, kez, std::filesystem::copy_options::recursive);
        // Some kills land after earlier interrupted runs left their files behind.
        const pid_t pid = start_reconcile();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);

        {
            std::unique_ptr<Kez_Client> client = ws_.open();
            EXPECT_TRUE(kez_workspace_load_fs_data(client->workspace)) << "kill " << kill_index;
        }
        const Run_Result after = reconcile();
        EXPECT_EQ(after.exit_status, 0) << after.errors;
        EXPECT_EQ(statuses(after.output), expected) << "kill " << kill_index;
    }
}

} // namespace
