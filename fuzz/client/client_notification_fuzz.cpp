// The client's notification handler (kez_client_handle_notification) fed with notifications decoded from arbitrary
// bytes, on a client whose copies hold project alpha (1) with branch dev (1) and two commits, a workspace on
// alpha:dev with files for both assets and a workspace changelist shelved as changelist 2, and users 1 to 3.
//
// Input: notifications in their wire form one after another; each one that decodes and that the validators accept
// is handled. Nothing may crash, and a notification may only send SHELVE_SYNC and queue admin-log, project and
// committed-changelist syncs; only SHUTTING_DOWN, and the kinds only a client sends (HEARTBEAT,
// CURRENT_CHANGELIST), may drop the connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "Kez_Notification.h"
#include "fuzz_support.h"
#include "repository_fixture.h"
#include "workspace_fixture.h"

namespace {

struct Fixture {
    Kez_App record;
    std::unique_ptr<Kez_Client> client;

    Fixture() {
        record.mode = Kez_Mode::CLI;
        record.app_data_path = fuzz::fresh_folder("app");
        app = &record;
        client = kez_client_create({}, {}, "ann@kez.test", Kez_Logger_Output::NONE);
        Kez_Client &c = *client;
        kez_network_allocate_buffers(&c.connection.socket);
        c.connection.user_id = 1;
        kez_user_db_add(c.user_db, {1, Kez_User_Role::NORMAL, "ann@kez.test", "ann", 0});
        kez_user_db_add(c.user_db, {2, Kez_User_Role::NORMAL, "bob@kez.test", "bob", 0});
        kez_user_db_add(c.user_db, {3, Kez_User_Role::ADMIN, "ada@kez.test", "", 0});

        const std::string root = fuzz::fresh_folder("ws");
        Kez_Project *alpha = test_create_project(c.project_db, root + ".kez/", 1, "alpha");
        Kez_Branch *dev = test_create_branch(*alpha, "dev", 0);
        test_commit(*alpha, *dev, 2, {{"Art/Hero.png", 10}});
        test_commit(*alpha, *dev, 2, {{"Art/Map.png", 20}});
        kez_project_save_cl_db(*alpha);
        test_set_workspace_paths(c.workspace, root, 1, 1);
        c.workspace.current_cl_id = 2;
        for (const char *path : {"Art/Hero.png", "Art/Map.png"})
            test_add_ws_file(c.workspace, path, kez_project_get_asset_id(*alpha, utf8_to_lower_unique(path), true));
        Kez_Workspace_Changelist ws_cl;
        ws_cl.id = 1;
        ws_cl.shelf_id = {2, 1};
        c.workspace.ws_changelists.push_back(std::move(ws_cl));
        app = nullptr;
    }
};

bool is_allowed_queued(Kez_Queued_Request_Type type) {
    return type == Kez_Queued_Request_Type::ADMIN_LOG_SYNC || type == Kez_Queued_Request_Type::PROJECT_SYNC ||
           type == Kez_Queued_Request_Type::SYNC_COMMITTED_CL;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input_Scope scope;
    static Fixture fixture;
    app = &fixture.record;
    Kez_Client &client = *fixture.client;
    Kez_Connection &connection = client.connection;
    const std::span<const uint8_t> bytes(data, size);
    int64_t offset = 0;
    while (offset < static_cast<int64_t>(size)) {
        const int64_t start = offset;
        Kez_Notification notification;
        const bool read = read_binary(bytes, offset, notification);
        if (!read || offset <= start) {
            kez_notification_reset(notification);
            break;
        }
        if (!kez_notification_is_valid(notification)) {
            kez_notification_reset(notification);
            continue;
        }
        if (connection.state == Kez_Connection_State::DISCONNECTED) kez_network_allocate_buffers(&connection.socket);
        connection.state = Kez_Connection_State::AUTHENTICATED;
        const Kez_Notification_Type type = notification.type;
        const int64_t awaited_before = connection.requests.count;
        kez_client_handle_notification(client, notification);
        kez_notification_reset(notification);

        if (connection.state == Kez_Connection_State::DISCONNECTED) {
            FUZZ_CHECK(type == Kez_Notification_Type::SHUTTING_DOWN || type == Kez_Notification_Type::HEARTBEAT ||
                       type == Kez_Notification_Type::CURRENT_CHANGELIST);
            continue;
        }
        for (int64_t i = awaited_before; i < connection.requests.count; i++)
            FUZZ_CHECK(connection.requests.at(i).type == Kez_Command_Type::SHELVE_SYNC);
        for (const Kez_Command_Request &pending : client.requests.entries)
            FUZZ_CHECK(pending.type == Kez_Command_Type::SHELVE_SYNC);
        for (const Kez_Queued_Request &queued : client.request_queue.requests)
            FUZZ_CHECK(is_allowed_queued(queued.type));
        // What was sent and queued is dropped, as if answered, so that the next notification starts afresh.
        kez_connection_pop_all_requests(&connection);
        for (Kez_Command_Request &pending : client.requests.entries) kez_command_reset(pending);
        client.requests.entries.clear();
        client.requests.current_index = 0;
        for (Kez_Queued_Request &queued : client.request_queue.requests) kez_queued_request_reset(client, queued);
        client.request_queue.requests.clear();
        Kez_Network_Buffer &outgoing = connection.socket.outgoing_buffer;
        outgoing.cursor = outgoing.length = outgoing.pending_consume = 0;
    }
    app = nullptr;
    return 0;
}
