// A client made by kez_client_create whose connection is pumped by hand: no socket, its outgoing ring allocated and its
// state set by the test, so that whatever the client writes lands in the connection's request ring (requests) or its
// outgoing ring (notifications) where the test reads it. Runs with an application record of its own (Client_App: a
// fresh application folder) and a Log_Capture. An optional workspace folder with a `.kez/` is made on request.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "Kez_App_Data.h"
#include "Kez_Client.h"
#include "Kez_Workspace.h"
#include "log_capture.h"
#include "protocol_client.h"
#include "test_support.h"

constexpr uint64_t TEST_MACHINE_ID = 0x1122334455667788;

inline mode_t test_file_mode(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Hand_Client {
public:
    explicit Hand_Client(Kez_Connection_State state = Kez_Connection_State::AUTHENTICATED) {
        app->machine_id = TEST_MACHINE_ID;
        client = kez_client_create("127.0.0.1", "9000", "ann@kez.test", Kez_Logger_Output::NONE);
        set_state(state);
    }
    ~Hand_Client() { kez_client_destroy(client, false); }
    Hand_Client(const Hand_Client &) = delete;
    Hand_Client &operator=(const Hand_Client &) = delete;

    Kez_Client &operator*() { return *client; }
    Kez_Client *operator->() { return client.get(); }
    Kez_Connection &connection() { return client->connection; }

    // The connection's state, with rings for it to write into.
    void set_state(Kez_Connection_State state) {
        Kez_Socket &socket = client->connection.socket;
        if (!socket.outgoing_buffer.buffer) kez_network_allocate_buffers(&socket);
        client->connection.state = state;
    }
    // A disconnection as the connection layer makes it (rings released).
    void disconnect() { kez_connection_disconnect(&client->connection); }

    // The requests written to the connection so far and not yet taken away, oldest first.
    std::vector<Kez_Command_Request *> written() {
        std::vector<Kez_Command_Request *> requests;
        Queue<Kez_Command_Request> &ring = client->connection.requests;
        for (int64_t i = 0; i < ring.count; i++) requests.push_back(&ring.at(i));
        return requests;
    }
    std::vector<Kez_Command_Type> written_types() {
        std::vector<Kez_Command_Type> types;
        for (Kez_Command_Request *request : written()) types.push_back(request->type);
        return types;
    }
    // Takes the oldest written request away, as its answer would.
    void answer_oldest() {
        Queue<Kez_Command_Request> &ring = client->connection.requests;
        if (ring.count == 0) return;
        kez_command_reset(*ring.get_first());
        ring.pop();
    }
    // Fills the ring of requests awaiting answers until `free_slots` are left.
    void fill_awaiting(int64_t free_slots) {
        Queue<Kez_Command_Request> &ring = client->connection.requests;
        Kez_Command_Request filler;
        filler.id = 1'000'000;
        filler.type = Kez_Command_Type::SERVER_STATS;
        while (ring.capacity() - ring.count > free_slots) {
            Kez_Command_Request copy;
            copy.id = filler.id;
            copy.type = filler.type;
            ring.push(std::move(copy));
        }
    }
    // Bytes written to the outgoing ring so far.
    int64_t outgoing_bytes() { return client->connection.socket.outgoing_buffer.length; }

    // Gives the client a workspace at a fresh folder (its `.kez/` made): path and owner set, nothing loaded.
    std::string make_workspace() {
        const std::string root = workspace_dir_.path() + "ws/";
        std::filesystem::create_directories(root + ".kez");
        client->workspace.path = root;
        return root;
    }

    Client_App app_record;
    Log_Capture log;
    std::unique_ptr<Kez_Client> client;

private:
    Temp_Dir workspace_dir_;
};

// A request of a type with an empty body.
inline Kez_Command_Request test_request(Kez_Command_Type type) {
    Kez_Command_Request request;
    request.type = type;
    return request;
}
