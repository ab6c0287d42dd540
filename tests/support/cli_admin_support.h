// Support of the administration commands' end-to-end tests: a real server whose first user, ada, has set her
// workspace up with `kez-cli init` on a terminal and so became the administrator; ada on the protocol test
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
#include "cli_harness.h"
#include "content_e2e_support.h"
#include "pty_session.h"
#include "server_process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Error = Kez_Command_Error;
using Type = Kez_Command_Type;

const std::string DRIVER = std::string(KEZ_TOOLS_DIR) + "/client_driver";
const std::string PASSWORD = "kez-admin-e2e-password";

// A workspace folder and the HOME its commands run with (kez-cli runs through cli_harness.h).
class Workspace : public Cli_Workspace {
public:
    std::vector<std::string> env() const { return {"HOME=" + home()}; }

    // The first run of `email` on a terminal: `init`, the password typed, and confirmed for a new one. The output.
    std::string set_up(int port, const std::string &email) {
        const Cli_Run run = init_new_user(port, email, PASSWORD);
        EXPECT_EQ(run.status, 0) << run.output;
        return run.output;
    }
    static void type_password(Pty_Session &pty) {
        const size_t asked = pty.wait_for(CLI_PASSWORD_PROMPT);
        EXPECT_NE(asked, std::string::npos) << pty.output();
        pty.type(PASSWORD + "\r");
        EXPECT_NE(pty.wait_for(CLI_CONFIRM_PROMPT, asked), std::string::npos) << pty.output();
        pty.type(PASSWORD + "\r");
    }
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
    // Adds bob as a NORMAL user and makes `workspace` his, on alpha:dev.
    void add_normal_user_bob(Workspace &workspace) {
        Kez_Command_Request add = protocol_request(Type::USER_ADD);
        add.data.user_add.user_data = {0, Kez_User_Role::NORMAL, "bob@example.com", "bob", 0};
        ASSERT_EQ(call(std::move(add)), Error::NONE);
        const std::string output = workspace.set_up(server_.port(), "bob@example.com");
        ASSERT_NE(output.find("Current branch alpha:dev"), std::string::npos) << output;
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
