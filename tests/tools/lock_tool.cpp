// Locks tried the way people use them: a server-mode data root where three users lock, queue for, hand over and
// release an asset, and a workspace client whose mirror takes the server's whole lock list.
//
//   lock_tool server <root>              project 1 "Game" on branch "main" with Art/Hero.png and Docs/Readme.md;
//                                         ann (1), bob (2) and cy (3) ask for locks as the server's handlers would
//                                         (permission first), lock.db is written after each request, and every
//                                         lock is printed after each step
//   lock_tool print <root>               loads the data root and prints the locks of branch 1 as they were left
//   lock_tool client <workspace> <root>  ann's workspace: its files on disk, its mirror of the project's paths, an
//                                         old mirror of the locks (from when she held Art/Hero.png); it applies the
//                                         server's list as a LOCK_CHANGES notification with clear_locks set and
//                                         prints its files' lock flags
//
// The report goes to standard output, log lines to standard error. Exit status 0, or 1 after a failed assertion, a
// step that failed, or wrong arguments.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client_fixture.h"
#include "repository_fixture.h"
#include "Dv_Serialization/Dv_Storage.h"
#include "Kez_Notification.h"
#include "tool_support.h"

namespace {

void say(const std::string &line) { std::printf("%s\n", line.c_str()); }

// Every lock of the branch, by asset id, with its path.
void print_locks(Kez_Project &project, Kez_Branch &branch, Kez_User_Db &users) {
    std::map<uint32_t, const Kez_Lock *> sorted;
    for (const auto &[asset_id, lock] : branch.lock_db.locks) sorted[asset_id] = &lock;
    if (sorted.empty()) say("  (no locks)");
    for (const auto &[asset_id, lock] : sorted)
        say(tprint("  %: %", kez_project_get_relative_path(project, asset_id), kez_lock_tprint(*lock, users, -1)));
}

struct Request {
    const char *what;
    uint32_t by;
    uint32_t user;  // 0: the requester
    Kez_Lock_Request_Type type;
    bool unlock;
};

bool serve(Kez_Project_Db &project_db, const std::string &root) {
    Kez_User_Db users;
    test_add_users(users);
    bool ok = kez_user_db_save(users, root);
    Kez_Project *project = test_create_project(project_db, root, 1, "Game");
    Kez_Branch *branch = test_create_branch(*project, "main", 0);
    ok = test_commit(*project, *branch, TEST_ANN, {{"Art/Hero.png", 100}, {"Docs/Readme.md", 10}}) == 1 && ok;
    const uint32_t hero = kez_project_get_asset_id(*project, "art/hero.png", true);
    const uint32_t readme = kez_project_get_asset_id(*project, "docs/readme.md", true);
    const std::string folder = kez_project_get_branch_path_talloc(*project, branch->data.id);

    using Type = Kez_Lock_Request_Type;
    const Request requests[] = {
        {"ann locks Art/Hero.png", TEST_ANN, 0, Type::MANUAL, false},
        {"bob's reconcile asks for Art/Hero.png", TEST_BOB, 0, Type::AUTOMATIC, false},
        {"cy asks for Art/Hero.png", TEST_CY, 0, Type::MANUAL, false},
        {"bob asks again, by hand", TEST_BOB, 0, Type::MANUAL, false},
        {"bob tries to give Art/Hero.png to himself", TEST_BOB, TEST_BOB, Type::GIVE, false},
        {"bob tries to lock Art/Hero.png for cy", TEST_BOB, TEST_CY, Type::MANUAL, false},
        {"ann gives Art/Hero.png to cy", TEST_ANN, TEST_CY, Type::GIVE, false},
        {"cy releases Art/Hero.png", TEST_CY, 0, Type::AUTOMATIC, true},
        {"ann releases Art/Hero.png, which she no longer holds", TEST_ANN, 0, Type::AUTOMATIC, true},
        {"bob locks Docs/Readme.md", TEST_BOB, 0, Type::MANUAL, false},
        {"ann asks for Docs/Readme.md", TEST_ANN, 0, Type::AUTOMATIC, false},
    };
    for (const Request &request : requests) {
        const bool on_readme = std::string_view(request.what).find("Readme") != std::string_view::npos;
        const uint32_t asset_id = on_readme ? readme : hero;
        const Kez_User *user = kez_user_db_get(users, request.by);
        const Kez_User_Role role = user ? user->data.role : Kez_User_Role::INACTIVE;
        const bool permitted =
            request.unlock ? kez_unlock_request_is_permitted(role, false)
                           : kez_lock_request_is_permitted(role, request.by, request.user, request.type,
                                                           kez_branch_get_lock(*branch, asset_id));
        say(tprint("% (%)%", request.what, request.unlock ? "unlock" : format_enum_name(request.type),
                   permitted ? "" : ": refused"));
        if (permitted) {
            if (request.unlock) kez_branch_unlock(*branch, asset_id, request.by, false);
            else kez_branch_lock(*branch, asset_id, request.by, request.user ? request.user : request.by,
                                 request.type);
            ok = kez_branch_save_locks(*branch, folder) && ok;
        }
        print_locks(*project, *branch, users);
    }
    return ok;
}

bool print_root(Kez_Project_Db &project_db, const std::string &root) {
    Kez_User_Db users;
    bool ok = kez_user_db_load(users, root, nullptr);
    ok = kez_project_db_load(project_db, root) && ok;
    Kez_Project *project = kez_project_db_get(project_db, 1u);
    Kez_Branch *branch = project ? kez_project_get_branch(*project, 1u) : nullptr;
    if (!branch) return false;
    kez_branch_init(*branch, *project, kez_project_get_branch_path_talloc(*project, 1));
    say("locks of Game/main:");
    print_locks(*project, *branch, users);
    return ok;
}

std::string flags_text(Kez_Workspace_File_Lock_Flags flags) {
    std::string text;
    for (auto [flag, name] : {std::pair{Kez_Workspace_File_Lock_Flags::LOCK_LOCAL, "LOCAL"},
                              std::pair{Kez_Workspace_File_Lock_Flags::LOCK_REMOTE, "REMOTE"},
                              std::pair{Kez_Workspace_File_Lock_Flags::LOCK_OWNER, "OWNER"}}) {
        if (has_any(flags, flag)) text += text.empty() ? name : std::string(" | ") + name;
    }
    return text.empty() ? "none" : text;
}

bool client(const std::string &workspace_root, const std::string &server_root) {
    Kez_Client client;
    test_setup_client(client, workspace_root, TEST_ANN);
    Kez_Project &project = test_project(client);
    // The mirror of the project's asset paths, as a sync leaves it.
    std::string paths;
    bool ok = durable_file::read_whole(server_root + "1/asset_path.db", paths, KEZ_DV_FILE_READ_LIMIT) == durable_file::Status::OK;
    ok = durable_file::write_new(project.path + "asset_path.db", paths, KEZ_FILE_MODE_DEFAULT) ==
             durable_file::Status::OK && ok;
    ok = kez_project_load_asset_path_db(project) && ok;

    // The workspace on disk and in its file table, as the reconcile walk leaves it.
    const char *files[] = {"Art/Hero.png", "Docs/Readme.md", "Notes.txt"};
    for (const char *path : files) {
        kez_create_directory_recursive(std::string(kez_path_get_directory_noalloc(workspace_root + path)) + "/");
        ok = durable_file::write_new(workspace_root + path, std::string("content of ") + path, KEZ_FILE_MODE_DEFAULT) ==
                 durable_file::Status::OK && ok;
        test_add_ws_file(client.workspace, path, kez_project_get_asset_id(project, path, false));
    }

    // An old mirror: ann held Art/Hero.png when she last looked.
    const uint32_t hero = kez_project_get_asset_id(project, "Art/Hero.png", false);
    std::vector<Kez_Lock> old = {{hero, TEST_ANN, {}}};
    kez_client_set_locks(client, old, true, false, false, false);
    say("before: Art/Hero.png " + flags_text(kez_workspace_get_with_relative_path(client.workspace, "Art/Hero.png")
                                                 ->transient_data.lock_flags));

    // The server's whole list, as the notification after login carries it (through the wire form).
    Kez_Branch server_branch;
    ok = kez_branch_load_locks(server_branch, server_root + "1/1/") && ok;
    Kez_Notification sent;
    sent.type = Kez_Notification_Type::LOCK_CHANGES;
    sent.data.lock_changes.project_id = 1;
    sent.data.lock_changes.branch_id = 1;
    sent.data.lock_changes.clear_locks = true;
    for (const auto &[asset_id, lock] : server_branch.lock_db.locks) sent.data.lock_changes.locks.push_back(lock);
    std::vector<uint8_t> frame(static_cast<size_t>(dv_bytes_needed(sent)));
    int64_t offset = 0;
    ok = write_binary(std::span<uint8_t>(frame), offset, sent) && ok;
    Kez_Notification received;
    offset = 0;
    ok = read_binary(std::span<const uint8_t>(frame), offset, received) && ok;
    Kez_Notification_Lock_Changes &changes = received.data.lock_changes;

    for (const Kez_Notification_Lock_Response &response :
         kez_client_set_locks(client, changes.locks, changes.clear_locks, true, changes.from_give, true)) {
        say(tprint("notification: lock of % %", kez_project_get_relative_path(project, response.asset_id),
                   response.accepted ? "received" : "lost"));
    }
    for (const char *path : files) {
        const Kez_Workspace_File *file = kez_workspace_get_with_relative_path(client.workspace, path);
        say(tprint("% %", path, flags_text(file->transient_data.lock_flags)));
    }
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    tool_log_to_stderr();
    const std::string command = argc >= 3 ? argv[1] : "";
    if (!(argc == 3 && (command == "server" || command == "print")) && !(argc == 4 && command == "client")) {
        std::fprintf(stderr, "usage: lock_tool server|print <data root> | lock_tool client <workspace> <data root>\n");
        return 1;
    }
    static Kez_App the_app;
    app = &the_app;
    auto folder = [](std::string path) { return path.ends_with('/') ? path : path + "/"; };

    bool ok = false;
    Kez_Project_Db project_db;
    if (command == "server") {
        app->mode = Kez_Mode::SERVER;
        ok = serve(project_db, folder(argv[2]));
    } else if (command == "print") {
        app->mode = Kez_Mode::SERVER;
        ok = print_root(project_db, folder(argv[2]));
    } else {
        app->mode = Kez_Mode::CLI;
        ok = client(folder(argv[2]), folder(argv[3]));
    }
    return ok && tool_assertion_failures == 0 ? 0 : 1;
}
