// Support of the administration commands' end-to-end tests: a real server whose first user, ada, has set her
// workspace up on a terminal (tests/tools/client_driver) and so became the administrator; ada on the protocol test
// client, which commits changelists and gives the project what no command gives it; and kez-cli runs in a workspace,
// each stopped by its pid after a time limit.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Kez_Client.h"
#include "content_e2e_support.h"
#include "pty_session.h"
#include "server_process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Error = Kez_Command_Error;
using Type = Kez_Command_Type;

const std::string DRIVER = std::string(KEZ_TOOLS_DIR) + "/client_driver";
const std::string PASSWORD = "kez-admin-e2e-password";

// What a kez-cli run printed (standard output and error together) and its exit status (-1: killed after the time).
struct Cli_Run {
    int status = -1;
    std::string output;
    bool has(const std::string &text) const { return output.find(text) != std::string::npos; }
    size_t at(const std::string &text) const { return output.find(text); }
};

// A workspace folder and the HOME its commands run with.
class Workspace {
public:
    Workspace() {
        fs::create_directories(home_);
        fs::create_directories(root_);
    }
    const std::string &root() const { return root_; }
    const std::string &home() const { return home_; }
    std::vector<std::string> env() const { return {"HOME=" + home_}; }

    // The first run of `email` on a terminal: the password typed, and confirmed for a new one. The output.
    std::string set_up(int port, const std::string &email) {
        Pty_Session pty;
        EXPECT_TRUE(pty.start(DRIVER, {root_, "setup", "-email", email, "-host", "127.0.0.1:" + std::to_string(port)},
                              root_, env()));
        type_password(pty);
        EXPECT_EQ(pty.wait_exit(180), 0) << pty.output();
        return pty.output();
    }
    static void type_password(Pty_Session &pty) {
        const size_t asked = pty.wait_for("Password (min 8 characters):");
        EXPECT_NE(asked, std::string::npos) << pty.output();
        pty.type(PASSWORD + "\r");
        EXPECT_NE(pty.wait_for("Confirm Password:", asked), std::string::npos) << pty.output();
        pty.type(PASSWORD + "\r");
    }

    // kez-cli with `args` in the workspace, stopped by its pid after `seconds`.
    Cli_Run kez(const std::vector<std::string> &args, double seconds = 120) const {
        const std::string out_path = dir_.path() + "out.txt";
        std::vector<std::string> all = {KEZ_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        const std::string home = "HOME=" + home_;
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> argv;
            for (std::string &arg : all) argv.push_back(arg.data());
            argv.push_back(nullptr);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            if (chdir(root_.c_str()) != 0) _exit(126);
            putenv(const_cast<char *>(home.c_str()));
            execv(all[0].c_str(), argv.data());
            _exit(127);
        }
        Cli_Run run;
        int status = 0;
        const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        run.output = read_file(out_path);
        return run;
    }

private:
    Temp_Dir dir_;
    std::string home_ = dir_.path() + "home";
    std::string root_ = dir_.path() + "ws/";
};

// A real server whose first user, ada, has set her workspace up, and ada on the protocol test client.
class Admin_Server : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.console();
        const std::string output = ada_.set_up(server_.port(), "ada@example.com");
        ASSERT_NE(output.find("Switched branch. Current branch alpha:dev"), std::string::npos) << output;
        ada_client_ = login("ada@example.com");
        ASSERT_TRUE(ada_client_);
        transport_ = std::make_unique<Protocol_Content_Transport>(*ada_client_);
        content_ = std::make_unique<Content_Client>(*transport_);
    }

    // A protocol client logged in as a user whose password is PASSWORD, or null.
    std::unique_ptr<Protocol_Client> login(const std::string &email) {
        auto client = std::make_unique<Protocol_Client>();
        client->set_password(kez_client_hash_password(PASSWORD));
        if (!client->connect(server_.port(), server_.folder() + "ssl_certificate.pem")) return nullptr;
        if (client->login(email) != Error::NONE) return nullptr;
        return client;
    }
    Kez_Command_Error call(Kez_Command_Request request) {
        return Protocol_Client::last(ada_client_->call(std::move(request))).error;
    }

    // Shelves the files on dev and, unless `commit` is false, commits them; the changelist's id.
    uint32_t change(const std::vector<Content_File> &files, const std::string &comment, bool commit = true) {
        ada_client_->current_changelist({1, 1, head_});
        Content_Shelve_Options options;
        options.comment = comment;
        const Content_Client::Shelved shelved = content_->shelve(1, 1, 0, files, options);
        EXPECT_EQ(shelved.error, Error::NONE) << comment;
        if (!commit) return shelved.cl_id;
        const Kez_Command_Response committed = content_->commit(1, 1, shelved.cl_id, shelved.cl_revision);
        EXPECT_EQ(committed.error, Error::NONE) << comment;
        head_ = committed.data.commit.cl_id;
        return head_;
    }
    // Commits 1 and 2 (readme.txt added, then changed with docs/a.txt), and shelves 3 without committing it.
    void make_history() {
        ASSERT_EQ(change({file_of("readme.txt", bytes_of_text("first"))}, "first"), 1u);
        ASSERT_EQ(change({file_of("readme.txt", bytes_of_text("second version"), Kez_Asset_Change_Type::MOD),
                          file_of("docs/a.txt", bytes_of_text("a"))},
                         "second"),
                  2u);
        ASSERT_EQ(change({file_of("docs/b.txt", bytes_of_text("b"))}, "shelved", false), 3u);
    }

    Client_App client_app_;
    Server_Process server_;
    Workspace ada_;
    std::unique_ptr<Protocol_Client> ada_client_;
    std::unique_ptr<Protocol_Content_Transport> transport_;
    std::unique_ptr<Content_Client> content_;
    uint32_t head_ = 0;
};
