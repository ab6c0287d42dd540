// Runs the real workspace client exactly as a command does, for the end-to-end tests and benchmarks: it prepares the
// application record as the command line does (crash handling, the per-user folder of HOME, the command-line record,
// the saved logins), makes the client of the workspace in <folder> with kez_cli_create_client_from_workspace, and runs
// the tick loop (kez_update with kez_cli_update) until the command ends. Exit status as the command line's: 0 when
// the loop ends, 1 when no client could be made.
//
//   client_driver <folder> setup -email <e> -host <host:port>
//       Stores the connection settings in workspace.cfg and connects (logging in, a password asked on the terminal).
//   client_driver <folder> connect
//       Connects with the settings of workspace.cfg, logs in and ends.
//   client_driver <folder> queue-test <n> [-offline <k>] [-hold 1] [-connect 0]
//       Connects (unless -connect 0) and queues n requests that need the server and k that run offline. Each step
//       prints "queue-test: step <online|offline> <id>"; with -hold 1 the online ones never finish on their own.
//   client_driver <folder> reconcile
//       Makes the client with its file watcher, without connecting, waits for its first reconcile to end and prints
//       every file with a status or a lock, one line each as the workspace prints files ("   [*] a/b.txt").
//   client_driver <folder> watch <seconds>
//       The same, but keeps reconciling the changes the watcher sees for that many seconds before printing.
//   client_driver <folder> sync
//       Connects, logs in, syncs the admin log and the workspace's project, and ends.
//   client_driver <folder> print-lists <mask> [-project <id or name>] [-cl <id>]
//       As sync, then prints the lists of the mask (users 1, projects 2, branches 4, tags 8) after one more admin-log
//       sync.
//   client_driver <folder> bot-token [-generate 1]
//       As sync, then asks for the server's bot token, which goes to standard output only.
//   client_driver <folder> shelve [-cl <workspace changelist id>]
//       Makes the client with its file watcher, connects, syncs and waits for its first reconcile, then shelves the
//       workspace changelist (the default one unless given) as the commit path starts a shelve, and ticks until the
//       shelve has ended and every answer is in. Prints "shelve: started <id>" and "shelve: ended <shelf>" (the
//       changelist's shelf, cl:revision, as the workspace keeps it).
//   client_driver <folder> commit [-ws_cl <id>] [-message <text>] [-keep_locks] [-stop_when_recorded]
//                                 [-kill_server_when_recorded <pid>]
//       Makes the client with its file watcher, connects, syncs and waits for its first reconcile, then queues a
//       request whose step takes the workspace changelist (the default one for 0 or none given), replaces its comment
//       with the message when one is given and commits it (releasing its locks unless -keep_locks), and runs until
//       the command ends as a command does. With -stop_when_recorded it ends itself with SIGKILL as soon as the journal
//       transaction that records the COMMIT answer in the workspace is committed (the pointer switched to the master
//       that names it, so the next start replays it): its files are not in place yet and "Committed changelist" is not
//       printed. With -kill_server_when_recorded it kills the process <pid> (the server) with SIGKILL at that same
//       instant and goes on: the server has answered the COMMIT, and the client's follow-up sync finds it gone.
//   client_driver <folder> get [-cl <id>] [-block_pause_ms <n>]
//       Makes the client with its file watcher, connects, syncs and waits for its first reconcile, then gets the head
//       of the workspace's branch (or changelist <id>) into the workspace, moving its current changelist. Prints
//       "get: started <id>" and "get: done, current changelist <id>", or, when the get failed and the workspace stayed
//       where it was, "get: failed, current changelist <id>" and ends with status 1. With -block_pause_ms the copy
//       pauses <n> ms after each block it writes, so that a test can stop it in the middle of a file.
//   client_driver <folder> revert [-ws_cl <n>|all] [-keep_locks]
//       The same start, then reverts the local changes of workspace changelist <n> (every one by default), keeping
//       the locks with -keep_locks, and ticks until everything has settled. Prints "revert: done".
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Kez_App.h"
#include "Kez_App_Data.h"
#include "Kez_Cli.h"
#include "Kez_Client.h"
#include "Kez_Debug.h"
#include "Kez_Log.h"
#include "Runtime/Context.h"
#include "Runtime/Format.h"
#include "Runtime/Log.h"
#include "client_shelve_fixture.h"
#include "command_line_app.h"
#include "tool_ticks.h"

namespace {

bool hold_online_steps = false;

void online_step(Kez_Client &, Kez_Queued_Request &request, bool &done) {
    print_line(tprint("queue-test: step online %", request.id));
    done = !hold_online_steps;
}

void offline_step(Kez_Client &, Kez_Queued_Request &request, bool &done) {
    print_line(tprint("queue-test: step offline %", request.id));
    done = true;
}

void print_tree(Kez_Workspace &workspace, const Kez_Workspace_File &folder, String_Builder &sb) {
    for (Flat_Array_Locator id : folder.children) {
        const Kez_Workspace_File *ws_file = get(workspace, id);
        if (!ws_file) continue;
        if (ws_file->transient_data.status != Kez_Workspace_File_Status::NONE ||
            ws_file->transient_data.lock_flags != Kez_Workspace_File_Lock_Flags::NONE)
            kez_print_ws_file_to_builder(sb, workspace, *ws_file);
        if (ws_file->is_directory) print_tree(workspace, *ws_file, sb);
    }
}

void print_statuses(Kez_Client &client) {
    String_Builder sb;
    if (const Kez_Workspace_File *root = get(client.workspace, client.workspace.ws_file_db.root_id))
        print_tree(client.workspace, *root, sb);
    std::fwrite(sb.buffer.data(), 1, sb.buffer.size(), stdout);
    std::fflush(stdout);
}

// Ticks the client at 60 a second for `seconds`.
void watch(Kez_Client &client, double seconds) {
    const double end = monotonic_seconds() + seconds;
    while (monotonic_seconds() < end) {
        app->frame_end_time = monotonic_seconds() + 1.0 / 60;
        kez_client_update(client, 1.0f / 60);
        const double left = app->frame_end_time - monotonic_seconds();
        if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
}


int shelve(const std::vector<std::string_view> &args) {
    Kez_Client &client = *kez_cli_create_client_from_workspace(true, true, true, true).client;
    if (!tick_until(client, [&] { return kez_client_is_connected(client) && is_settled(client); }, 300)) return 1;
    int64_t ws_cl_id = std::stoll(std::string(option(args, "-cl", "0")));
    if (ws_cl_id == 0) {
        if (Kez_Workspace_Changelist *ws_cl = kez_workspace_get_default_changelist(client.workspace, false))
            ws_cl_id = ws_cl->id;
    }
    const uint64_t shelve_id = shelve_fixture_start(client, ws_cl_id);
    print_line(tprint("shelve: started %", shelve_id));
    if (!tick_until(client, [&] { return is_settled(client) && client.connection.shelves_in_progress.empty(); },
                    600))
        return 1;
    const Kez_Workspace_Changelist *ws_cl = kez_workspace_get_changelist(client.workspace, ws_cl_id);
    print_line(tprint("shelve: ended %:%", ws_cl ? ws_cl->shelf_id.cl_id : 0, ws_cl ? ws_cl->shelf_id.cl_revision : 0));
    return 0;
}

// ---- commit

void commit_step(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    done = true;
    auto &commit = request.data.commit;
    Kez_Workspace_Changelist *ws_cl = commit.ws_cl_id == 0
                                          ? kez_workspace_get_default_changelist(client.workspace, false)
                                          : kez_workspace_get_changelist(client.workspace, commit.ws_cl_id);
    if (!ws_cl) {
        print_line(tprint("commit: no workspace changelist %", commit.ws_cl_id));
        return;
    }
    if (!commit.comment.empty()) {
        ws_cl->comment = commit.comment;
        kez_workspace_save_changelists(client);
    }
    kez_client_commit(client, *ws_cl, commit.unlock_assets, commit.override_user_id, commit.override_time);
}

// The journal's step seam of -stop_when_recorded: the pointer file has switched to the master that names the
// transaction "commit" (the one of the COMMIT answer), which makes it durable.
void stop_when_commit_recorded(std::string_view file_path, int64_t, void *journal) {
    if (!file_path.ends_with(".current")) return;
    for (const Journal_Transaction &transaction : static_cast<Journal *>(journal)->transactions)
        if (transaction.name == "commit") ::kill(::getpid(), SIGKILL);
}

// The same instant for -kill_server_when_recorded: the server is killed once, the client goes on.
struct Server_Kill {
    Journal *journal = nullptr;
    pid_t server_pid = 0;
};
void kill_server_when_commit_recorded(std::string_view file_path, int64_t, void *data) {
    Server_Kill &kill = *static_cast<Server_Kill *>(data);
    if (kill.server_pid <= 0 || !file_path.ends_with(".current")) return;
    for (const Journal_Transaction &transaction : kill.journal->transactions) {
        if (transaction.name != "commit") continue;
        ::kill(kill.server_pid, SIGKILL);
        print_line(tprint("commit: killed the server %", kill.server_pid));
        kill.server_pid = 0;
        return;
    }
}

int commit(const std::vector<std::string_view> &args) {
    Kez_Client &client = *kez_cli_create_client_from_workspace(true, true, true, true).client;
    if (std::find(args.begin(), args.end(), "-stop_when_recorded") != args.end()) {
        client.journal.on_write_step = stop_when_commit_recorded;
        client.journal.on_write_step_user_data = &client.journal;
    }
    static Server_Kill server_kill;
    if (const std::string_view pid = option(args, "-kill_server_when_recorded", {}); !pid.empty()) {
        server_kill = {&client.journal, static_cast<pid_t>(std::stol(std::string(pid)))};
        client.journal.on_write_step = kill_server_when_commit_recorded;
        client.journal.on_write_step_user_data = &server_kill;
    }
    if (!tick_until(client, [&] { return kez_client_is_connected(client) && is_settled(client); }, 300)) return 1;
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::COMMIT, 0, 0);
    request.proc = commit_step;
    request.data.commit.ws_cl_id = std::stoll(std::string(option(args, "-ws_cl", "0")));
    request.data.commit.comment = option(args, "-message", {});
    request.data.commit.unlock_assets = std::find(args.begin(), args.end(), "-keep_locks") == args.end();
    request.data.commit.override_time = TIMESTAMP128_INVALID;  // no override: the server's time
    kez_update();
    return app->exit_status;
}

// A get of the head, or of changelist -cl, once the client has mirrored the project and reconciled; the exit status.
int run_get(Kez_Client &client, const std::vector<std::string_view> &args) {
    const uint32_t asked = static_cast<uint32_t>(std::stoul(std::string(option(args, "-cl", "0"))));
    const bool synced = tick_until(
        client,
        [&] {
            auto [branch, project] = kez_client_get_branch(client);
            return client.connection.state == Kez_Connection_State::AUTHENTICATED && is_settled(client) && branch &&
                   project && branch->info.head_cl_id != 0 && kez_project_get_cl(*project, branch->info.head_cl_id) &&
                   (asked == 0 || kez_project_get_cl(*project, asked));
        },
        120);
    if (!synced) return 1;
    kez_client_get(client, asked, true);
    if (client.state != Kez_Client_State::GETTING) return 1;
    if (const int pause_ms = std::stoi(std::string(option(args, "-block_pause_ms", "0"))); pause_ms > 0) {
        client.connection.get_in_progress.on_block_copied = [pause_ms] {
            usleep(static_cast<useconds_t>(pause_ms) * 1000);
        };
    }
    const uint32_t target = client.connection.get_in_progress.shelf_id.cl_id;
    print_line(tprint("get: started %", target));
    if (!tick_until(client, [&] { return is_settled(client); }, 3600)) return 1;
    // Only a get without errors moves the workspace.
    const bool moved = client.workspace.current_cl_id == target;
    print_line(tprint("get: %, current changelist %", moved ? "done" : "failed", client.workspace.current_cl_id));
    return moved ? 0 : 1;
}

// Reverts the local changes of workspace changelist -ws_cl (all of them for "all", the default) once the client has
// synced and reconciled; the exit status.
int run_revert(Kez_Client &client, const std::vector<std::string_view> &args) {
    const std::string_view which = option(args, "-ws_cl", "all");
    const int64_t ws_cl_id = which == "all" ? -1 : std::stoll(std::string(which));
    const bool keep_locks = std::find(args.begin(), args.end(), "-keep_locks") != args.end();
    if (!tick_until(client, [&] { return kez_client_is_connected(client) && is_settled(client); }, 120)) return 1;
    kez_client_revert_local_changes(client, ws_cl_id, keep_locks);
    if (!tick_until(client, [&] { return is_settled(client); }, 600)) return 1;
    print_line("revert: done");
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: client_driver <folder> setup -email <e> -host <host:port> | connect | "
                         "queue-test <n> [-offline <k>] [-hold 1] [-connect 0] | reconcile | watch <seconds> | sync | "
                         "print-lists <mask> [-project <p>] [-cl <id>] | bot-token [-generate 1] | shelve [-cl <id>] | "
                         "commit [-ws_cl <id>] [-message <text>] [-keep_locks] [-stop_when_recorded] "
                         "[-kill_server_when_recorded <pid>] | get [-cl <id>] [-block_pause_ms <n>] | "
                         "revert [-ws_cl <n>|all] [-keep_locks]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() < 2) return usage();
    if (chdir(std::string(args[0]).c_str()) != 0) {
        std::fprintf(stderr, "client_driver: cannot enter %s\n", argv[1]);
        return 2;
    }
    const std::string_view action = args[1];
    tool_prepare_command_line_app();

    if (action == "setup") {
        const std::string_view email = option(args, "-email", {});
        const Kez_Cli_Host_Param host = kez_cli_get_host_param(args, "-host", {}, {});
        if (email.empty() || host.host.empty() || host.port.empty()) return usage();
        Kez_Client &client = *kez_cli_create_client_from_workspace(false, false, true, true).client;
        client.host = host.host;
        client.port = host.port;
        client.email = email;
        kez_workspace_save(client.workspace);
        kez_client_connect(client);
    } else if (action == "connect" || action == "sync") {
        kez_cli_create_client_from_workspace(false, true, true, true);
    } else if (action == "print-lists" && args.size() >= 3) {
        const auto mask = static_cast<Kez_Client_Print_Mask>(std::stoll(std::string(args[2])));
        const std::string_view project = option(args, "-project", {});
        const auto cl_id = static_cast<uint32_t>(std::stoul(std::string(option(args, "-cl", "0"))));
        Kez_Client &client = *kez_cli_create_client_from_workspace(false, true, true, true).client;
        kez_client_queue_admin_log_sync(client, false, mask, project, cl_id);
    } else if (action == "bot-token") {
        Kez_Client &client = *kez_cli_create_client_from_workspace(false, true, true, true).client;
        Kez_Command_Request request;
        request.type = Kez_Command_Type::BOT_TOKEN_GET;
        request.data.bot_token_get.generate = option(args, "-generate", "0") == "1";
        kez_client_push_request(client, request);
    } else if (action == "queue-test" && args.size() >= 3) {
        const int64_t online = std::stoll(std::string(args[2]));
        const int64_t offline = std::stoll(std::string(option(args, "-offline", "0")));
        hold_online_steps = option(args, "-hold", "0") == "1";
        const bool connect = option(args, "-connect", "1") == "1";
        Kez_Client &client = *kez_cli_create_client_from_workspace(false, connect, true, true).client;
        for (int64_t i = 0; i < online; i++) {
            kez_queued_request_create(client, Kez_Queued_Request_Type::SERVER_STATS, 0, 0).proc = online_step;
        }
        for (int64_t i = 0; i < offline; i++) {
            Kez_Queued_Request &request =
                kez_queued_request_create(client, Kez_Queued_Request_Type::CONFLICT_LIST, 0, 0);
            request.proc = offline_step;
            request.can_run_offline = true;
        }
    } else if (action == "shelve" || action == "commit" || action == "get" || action == "revert" ||
               action == "reconcile" || (action == "watch" && args.size() >= 3)) {
        int status = 0;
        if (action == "shelve") {
            status = shelve(args);
        } else if (action == "commit") {
            status = commit(args);
        } else if (action == "get") {
            status = run_get(*kez_cli_create_client_from_workspace(true, true, true, true).client, args);
        } else if (action == "revert") {
            status = run_revert(*kez_cli_create_client_from_workspace(true, true, true, true).client, args);
        } else {
            Kez_Client &client = *kez_cli_create_client_from_workspace(true, false, false, true).client;
            if (action == "watch") watch(client, std::stod(std::string(args[2])));
            else kez_update();
            print_statuses(client);
        }
        // The client goes first, while the log and the journal it writes through are still there.
        app->cli->client.reset();
        context.logger = [](std::string_view, void *, Log_Info) {};
        context.logger_data = nullptr;
        context.journal = nullptr;
        return status;
    } else {
        return usage();
    }
    kez_update();
    return 0;
}
