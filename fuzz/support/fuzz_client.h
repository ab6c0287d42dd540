// What the client fuzz targets share: a reader of the input's bytes, a client made for one input (an authenticated
// connection, a fresh workspace folder), and a client kept across inputs whose workspace holds one committed
// changelist of a small local repository.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "content_store_fixture.h"
#include "fuzz_support.h"

namespace fuzz {

// The input one byte at a time; past its end every read gives 0.
struct Byte_Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
    int64_t signed16() {
        const uint16_t low = next();
        return static_cast<int16_t>(static_cast<uint16_t>(low | (next() << 8)));
    }
};

// A command-line application record and a client made for one input: its connection logged in (buffers made, nothing
// sent), its workspace folder `root` empty but for ".kez/". Both go when the input is done.
class Client_Input {
public:
    Client_Input() {
        record_.mode = Kez_Mode::CLI;
        record_.app_data_path = fresh_folder("app");
        app = &record_;
        client = kez_client_create({}, {}, {}, Kez_Logger_Output::NONE);
        kez_network_allocate_buffers(&client->connection.socket);
        client->connection.state = Kez_Connection_State::AUTHENTICATED;
        root = fresh_folder("ws");
        std::filesystem::create_directories(root + ".kez");
    }
    ~Client_Input() {
        kez_client_destroy(client, false);
        app = nullptr;
    }
    Client_Input(const Client_Input &) = delete;
    Client_Input &operator=(const Client_Input &) = delete;

    // Forgets what earlier steps wrote to the server, as if it had been sent.
    void drop_outgoing() {
        Kez_Network_Buffer &out = client->connection.socket.outgoing_buffer;
        out.cursor = 0;
        out.length = 0;
    }

    std::unique_ptr<Kez_Client> client;
    std::string root;

private:
    Kez_App record_;
};

// A client kept for the whole run, whose workspace (project 1, branch "main") is on a changelist committed with the
// given files to its local repository; made by the first input, removed with the scratch folder.
struct Content_Workspace {
    Kez_App the_app;
    std::string folder;
    Kez_Client client;
    uint32_t cl_id = 0;
    std::vector<uint32_t> asset_ids;  // in the order of the files

    explicit Content_Workspace(const std::vector<Test_Content_File> &files) {
        app = &the_app;
        app->mode = Kez_Mode::CLI;
        folder = fresh_folder("content_ws");
        Kez_Workspace &workspace = client.workspace;
        workspace.path = folder;
        workspace.project_id = 1;
        workspace.branch_id = 1;
        kez_workspace_build_derived_paths(workspace);
        Kez_Project *project = test_create_project(client.project_db, folder + ".kez/", 1, "fuzz");
        Kez_Branch *branch = test_create_branch(*project, "main", 0);
        cl_id = test_commit_content(*project, *branch, files);
        FUZZ_CHECK(cl_id != 0);
        for (const Test_Content_File &file : files)
            asset_ids.push_back(kez_project_get_asset_id(*project, file.path, true));
        workspace.current_cl_id = cl_id;
    }
    Kez_Project &project() { return client.project_db.projects[0]; }
};

} // namespace fuzz
