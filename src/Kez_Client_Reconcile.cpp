// The reconcile run and the watcher's callback, as far as the tick needs them today: a run takes the pending request
// over and ends at once, and a change outside the metadata folders asks for a full reconcile. The run's walk,
// checksums and file status replace this file.
#include <utility>

#include "Kez_Client.h"

namespace {

bool is_metadata_path(std::string_view relative_path) {
    return relative_path.starts_with(".kez/") || relative_path.starts_with(".kez_server/");
}

} // namespace

void kez_client_reconcile(Kez_Client &client) {
    client.is_working = true;
    Kez_Client_Reconcile_Request &request = client.reconcile_request;
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    run.type = std::exchange(request.type, Kez_Reconcile_Type::NONE);
    run.revert_local_changes = std::exchange(request.revert_local_changes, false);
    run.ignore_cache = std::exchange(request.ignore_cache, nullptr);
    run.reconcile_paths = std::exchange(request.paths, {});
    request.reload_locks = false;
    kez_client_handle_reconcile(client);
}

void kez_client_handle_reconcile(Kez_Client &client) {
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    run.state = Kez_Client_Reconcile_State::NONE;
    run.reconcile_paths.clear();
    client.state = Kez_Client_State::IDLE;
}

void kez_process_file_change(File_Watcher &, const File_Change &change, void *user_data) {
    Kez_Client &client = *static_cast<Kez_Client *>(user_data);
    const std::string &root = client.workspace.path;
    std::string_view full_path = change.full_path;
    if (full_path.size() < root.size()) full_path = {};
    if (full_path.starts_with(root) && is_metadata_path(full_path.substr(root.size()))) return;
    kez_client_request_reconcile(client, Kez_Reconcile_Type::FULL, false, nullptr);
}
