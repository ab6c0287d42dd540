// Arbitrary sequences of watcher changes through the client's callback, interleaved with reconcile runs over a small
// real workspace; after a final full run the tree must hold exactly what a fresh walk of a new client sees.
//
// Each input is a list of operations, two bytes or more each: the first byte picks the operation, the next ones its
// arguments. Paths are drawn from a fixed list (inside and outside the root, the control files, the metadata folders,
// the root itself); events are any 8-bit combination. Some operations change the tree on disk (write, remove, make a
// folder), one runs the pending reconcile to its end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "Runtime/Context.h"
#include "Runtime/Log.h"
#include "reconcile_fixture.h"

namespace {

constexpr std::string_view RELATIVE_PATHS[] = {
    "a.txt", "b/", "b/c.txt", "B/C.TXT", "b/d/", "b/d/e.bin", ".kez_ignore", ".kez_locks", ".kez_config",
    ".kez/ws_files.db", ".kez_server/x", "", "ignored.o", "gen/", "gen/keep.txt",
};

struct Fuzz_Workspace {
    Test_Cli_App app_record;
    std::string root;
    std::unique_ptr<Test_Reconcile_Workspace> ws;

    Fuzz_Workspace() {
        context.logger = [](std::string_view, void *, Log_Info) {};
        char pattern[] = "/tmp/kez-reconcile-fuzz-XXXXXX";
        root = std::string(mkdtemp(pattern)) + "/";
        ws = std::make_unique<Test_Reconcile_Workspace>(root);
        ws->create();
    }
};

Fuzz_Workspace &fuzz_workspace() {
    static Fuzz_Workspace workspace;
    return workspace;
}

void run_to_end(Kez_Client &client) {
    kez_client_reconcile(client);
    for (int ticks = 0; client.state == Kez_Client_State::RECONCILING && ticks < 1000; ticks++) {
        app->frame_end_time = monotonic_seconds() + 1;
        kez_client_handle_reconcile(client);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Fuzz_Workspace &fw = fuzz_workspace();
    std::filesystem::remove_all(fw.root);
    fw.ws->create();
    test_write(fw.ws->path(".kez_ignore"), "*.o\ngen/*\n!gen/keep.txt\n");
    std::unique_ptr<Kez_Client> client = fw.ws->open();
    client->root_file_watcher = std::make_unique<File_Watcher>();
    kez_client_request_reconcile(*client, Kez_Reconcile_Type::FULL, false, nullptr);
    run_to_end(*client);

    constexpr size_t PATH_COUNT = std::size(RELATIVE_PATHS);
    for (size_t at = 0; at + 2 < size; at += 3) {
        const uint8_t op = data[at] % 6;
        const std::string_view relative_path = RELATIVE_PATHS[data[at + 1] % PATH_COUNT];
        const auto events = static_cast<File_Change_Event>(data[at + 2]);
        const std::string full_path = data[at + 1] >= 240 ? "/outside" + std::string(relative_path)
                                                          : fw.ws->path(relative_path);
        switch (op) {
        case 0:
        case 1: kez_process_file_change(*client->root_file_watcher, File_Change{full_path, events, 0}, client.get()); break;
        case 2:
            if (!relative_path.empty() && !relative_path.ends_with('/') && !relative_path.starts_with(".kez"))
                test_write(fw.ws->path(relative_path), std::string(data[at + 2], 'x'));
            break;
        case 3:
            if (!relative_path.empty() && !relative_path.starts_with(".kez/"))
                std::filesystem::remove_all(fw.ws->path(relative_path));
            break;
        case 4:
            if (relative_path.ends_with('/')) kez_create_directory_recursive(fw.ws->path(relative_path));
            break;
        case 5: run_to_end(*client); break;
        }
    }
    kez_client_request_reconcile(*client, Kez_Reconcile_Type::FULL_RELOAD_IGNORE, false, nullptr);
    for (int runs = 0; runs < 20 && client->reconcile_request.type != Kez_Reconcile_Type::NONE; runs++)
        run_to_end(*client);

    std::unique_ptr<Kez_Client> fresh = fw.ws->open();
    fresh->root_file_watcher = std::make_unique<File_Watcher>();
    kez_client_request_reconcile(*fresh, Kez_Reconcile_Type::FULL, false, nullptr);
    run_to_end(*fresh);
    if (!test_check_tree(*client).empty() || test_tree_rows(client->workspace) != test_tree_rows(fresh->workspace))
        std::abort();
    return 0;
}
