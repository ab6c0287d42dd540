// Support of end-to-end tests of stored content through the real `kez-cli server`: a client with its content client,
// files of a shelve, and processes of the content client tool (tests/tools/content_client_tool.cpp), each stopped by
// its pid.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Kez_Project.h"
#include "Kez_Server.h"
#include "content_client.h"
#include "protocol_client.h"

using Protocol_Content_Transport = Client_Content_Transport<Protocol_Client>;

// A client of the running server with its content client; the administrator's client is borrowed from the server.
struct Content_User {
    std::unique_ptr<Protocol_Client> owned;
    Protocol_Client *client = nullptr;
    std::unique_ptr<Protocol_Content_Transport> transport;
    std::unique_ptr<Content_Client> content;

    explicit Content_User(std::unique_ptr<Protocol_Client> made) : owned(std::move(made)), client(owned.get()) {
        if (client) make_content();
    }
    explicit Content_User(Protocol_Client &borrowed) : client(&borrowed) { make_content(); }
    void make_content() {
        transport = std::make_unique<Protocol_Content_Transport>(*client);
        content = std::make_unique<Content_Client>(*transport);
    }
    Content_Client *operator->() { return content.get(); }
    // Waits until a notification of the type has come; the ones received.
    std::vector<const Kez_Notification *> wait_for(Kez_Notification_Type type, double seconds = 10) {
        client->pump_until([&] { return !client->received(type).empty(); }, seconds);
        return client->received(type);
    }
};

inline std::vector<uint8_t> bytes_of_text(const std::string &text) { return {text.begin(), text.end()}; }

inline Content_File file_of(const std::string &path, std::vector<uint8_t> bytes,
                            Kez_Asset_Change_Type type = Kez_Asset_Change_Type::ADD) {
    Content_File file;
    file.path = path;
    file.bytes = std::move(bytes);
    file.type = type;
    return file;
}

// A test against a running server whose users the administrator adds (role NORMAL unless given) and logs in on the
// first project's branch.
class Running_Server_Test : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.process().console(); }
    void TearDown() override { server_.stop(); }

    Protocol_Client &admin() { return server_.admin(); }
    std::unique_ptr<Protocol_Client> user(const std::string &email, Kez_User_Role role = Kez_User_Role::NORMAL) {
        std::unique_ptr<Protocol_Client> client = server_.connect_user(email, role, {1, 1, 0});
        EXPECT_TRUE(client) << email;
        return client;
    }
    static Kez_Command_Response answer(Protocol_Client &client, Kez_Command_Request request) {
        return Protocol_Client::last(client.call(std::move(request)));
    }

    Client_App client_app_;
    Running_Server server_;
};

// A process of the content client tool; its standard output goes to a file.
class Tool_Process {
public:
    explicit Tool_Process(const std::vector<std::string> &args) {
        output_ = dir_.path() + "out.txt";
        std::string program = std::string(KEZ_TOOLS_DIR) + "/content_client_tool";
        std::vector<std::string> copies = args;
        std::vector<char *> argv{program.data()};
        for (std::string &a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            FILE *out = std::freopen(output_.c_str(), "w", stdout);
            (void)out;
            FILE *err = std::freopen((output_ + ".err").c_str(), "w", stderr);
            (void)err;
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Tool_Process() { kill_now(); }
    pid_t pid() const { return pid_; }
    std::string output() const { return read_file(output_); }
    std::string errors() const { return read_file(output_ + ".err"); }
    bool wait_for_output(const std::string &text, double seconds) {
        return wait_until([&] { return output().find(text) != std::string::npos || reap(false); }, seconds) &&
               output().find(text) != std::string::npos;
    }
    // The exit status once the process has ended by itself, -1 after `seconds`.
    int wait_for_exit(double seconds) { return wait_until([&] { return reap(false); }, seconds) ? status_ : -1; }
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        reap(true);
    }

private:
    bool reap(bool block) {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = 0;
        return true;
    }
    Temp_Dir dir_;
    std::string output_;
    pid_t pid_ = 0;
    int status_ = -1;
};

// Starts a content_client_tool per argument list, ten at a time: each ten have logged in before the next ten start,
// so that fifty handshakes and password checks never queue on the server's one thread past its time limits for a
// login (a slow machine under the sanitizers). What they do after logging in runs all at once.
inline std::vector<std::unique_ptr<Tool_Process>> start_tools_logged_in(
    const std::vector<std::vector<std::string>> &arg_lists) {
    constexpr size_t WAVE = 10;
    std::vector<std::unique_ptr<Tool_Process>> tools;
    for (size_t i = 0; i < arg_lists.size(); i++) {
        tools.push_back(std::make_unique<Tool_Process>(arg_lists[i]));
        if ((i + 1) % WAVE != 0 && i + 1 != arg_lists.size()) continue;
        for (size_t k = i - i % WAVE; k <= i; k++)
            EXPECT_TRUE(tools[k]->wait_for_output("LOGGED IN", 240)) << k << ": " << tools[k]->errors();
    }
    return tools;
}

// What a client mirrors of a project through PROJECT_SYNC: its asset paths and committed changelists, brought up to
// date by each sync from where the last one ended. `digest` sums the mirror up in one line that a test compares with
// the same line made from the server's files (digest_of).
struct Project_Mirror {
    uint32_t last_asset_id = 0;
    uint32_t last_cl_id = 0;
    uint32_t head_cl_id = 0;
    std::map<uint32_t, std::pair<uint32_t, std::string>> asset_paths;  // id -> parent, name
    std::set<uint32_t> committed;

    // A PROJECT_SYNC of project 1 from where the mirror stands; the error of its pages.
    Kez_Command_Error sync(Protocol_Client &client) {
        Kez_Command_Request request = protocol_request(Kez_Command_Type::PROJECT_SYNC);
        Kez_Project_Sync_Request &body = request.data.project_sync;
        body.project_id = 1;
        body.last_asset_id = last_asset_id;
        body.last_cl_id = last_cl_id;
        body.head_cl_id = head_cl_id;
        std::vector<Kez_Command_Response> pages = client.call(std::move(request));
        if (pages.empty()) return Kez_Command_Error::SERVER_NOT_RUNNING;
        for (const Kez_Command_Response &page : pages) {
            if (page.error != Kez_Command_Error::NONE) return page.error;
            const Kez_Project_Sync_Response &data = page.data.project_sync;
            for (const Kez_Asset_Path &path : data.asset_paths)
                asset_paths[path.asset_id] = {path.parent_asset_id, path.name};
            for (const Kez_Changelist &cl : data.cls)
                if (cl.state == Kez_Changelist_State::COMMITTED) committed.insert(cl.id);
            if (data.finished) {
                last_asset_id = data.last_asset_id;
                last_cl_id = data.last_cl_id;
                head_cl_id = data.head_cl_id;
            }
        }
        return Kez_Command_Error::NONE;
    }

    std::string digest() const {
        std::string paths;
        for (const auto &[id, path] : asset_paths) paths += tprint("%:%:%\n", id, path.first, path.second);
        std::string cls;
        for (uint32_t id : committed) cls += tprint("%\n", id);
        return tprint("assets % % committed % % head %", asset_paths.size(), kez_fnv1a_64(paths), committed.size(),
                      kez_fnv1a_64(cls), head_cl_id);
    }
    // The same line from a project as the server stores it.
    static std::string digest_of(const Kez_Project &project) {
        Project_Mirror mirror;
        for (const Kez_Asset_Path &path : project.asset_path_db.asset_paths)
            if (path.asset_id != 0) mirror.asset_paths[path.asset_id] = {path.parent_asset_id, path.name};
        for (const Kez_Changelist_Entry &entry : project.cl_db.cl_entries)
            if (entry.commit_id != 0) mirror.committed.insert(entry.cl_id);
        mirror.head_cl_id = project.cl_db.head_cl_id;
        return mirror.digest();
    }
};
