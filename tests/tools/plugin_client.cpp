// A client with an editor plug-in end, in the graphical client's place, for the tests:
//
//   plugin_client <workspace folder>
//
// Makes the client of the workspace as the command line does (its file watcher on, connecting and logging in with
// the saved login), gives it a client-side plug-in end on the workspace's path whose requests go to
// kez_client_queue_plugin_request and notifications to kez_client_handle_plugin_notification, prints
// "plugin_client ready <pid> <workspace path>" and ticks at 60 a second until SIGTERM or SIGINT, then closes the end.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "Kez_Client.h"
#include "Kez_Plugin.h"
#include "Runtime/Temp_Storage.h"
#include "command_line_app.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 || chdir(argv[1]) != 0) {
        std::fprintf(stderr, "usage: plugin_client <workspace folder>\n");
        return 2;
    }
    tool_prepare_command_line_app();
    Kez_Client &client = *kez_cli_create_client_from_workspace(true, true, true, true).client;

    Kez_Plugin end;
    end.request_callback = {[](std::shared_ptr<Kez_Plugin_Request> request, void *data) {
                                kez_client_queue_plugin_request(*static_cast<Kez_Client *>(data), std::move(request));
                            },
                            &client};
    end.notification_callback = {[](Kez_Plugin_Notification &notification, void *data) {
                                     kez_client_handle_plugin_notification(*static_cast<Kez_Client *>(data),
                                                                           notification);
                                 },
                                 &client};
    kez_plugin_init(end, client.workspace.path);
    client.plugin = &end;
    std::signal(SIGTERM, on_stop);
    std::signal(SIGINT, on_stop);
    std::printf("plugin_client ready %d %s\n", static_cast<int>(getpid()), client.workspace.path.c_str());
    std::fflush(stdout);

    Temp_Storage &scratch = *context.temporary_storage;
    while (!stop_requested) {
        const Temp_Storage::Mark mark = scratch.mark();
        app->frame_end_time = monotonic_seconds() + 1.0 / 60;
        Journal *saved = context.journal;
        context.journal = &client.journal;
        kez_client_update(client, 1.0f / 60);
        context.journal = saved;
        scratch.release(mark);
        const double left = app->frame_end_time - monotonic_seconds();
        if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
    client.plugin = nullptr;
    kez_plugin_deinit(end);
    return 0;
}
