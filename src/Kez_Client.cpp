#include "Kez_Client.h"

#include "Debug_Helper/Debug_Helper.h"
#include "Runtime/Format.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

namespace {

// Requests that arrive within this pause of each other start one reconcile.
constexpr double RECONCILE_DELAY_SECONDS = 0.3;

} // namespace

std::string kez_client_get_path_talloc(const Kez_Client &client, std::string_view sub_path) {
    return tprint("%.kez/%", client.workspace.path, sub_path);
}

std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id) {
    return tprint("%.kez/%/", client.workspace.path, project_id);
}

std::string kez_client_get_path_talloc(const Kez_Client &client, uint32_t project_id, uint32_t branch_id,
                                       std::string_view sub_path) {
    return tprint("%.kez/%/%/%", client.workspace.path, project_id, branch_id, sub_path);
}

std::pair<Kez_Branch *, Kez_Project *> kez_client_get_branch(Kez_Client &client) {
    Kez_Project *project = kez_project_db_get(client.project_db, client.workspace.project_id);
    if (!project) return {nullptr, nullptr};
    Kez_Branch *branch = kez_project_get_branch(*project, client.workspace.branch_id);
    if (!branch) return {nullptr, nullptr};
    return {branch, project};
}

std::string kez_client_get_branch_path_talloc(const Kez_Client &client, std::string_view file_name) {
    assert_and_break(!client.workspace.branch_path.empty(), "The workspace has no branch path");
    return tprint("%0%", client.workspace.branch_path, file_name);
}

void kez_client_push_actionable_notification(Kez_Client &, const Kez_Notification &) {}

// ---- reconcile requests and the reconcile run -----------------------------------------------------------------------

std::string_view format_enum_name(Kez_Client_State state) {
    switch (state) {
    case Kez_Client_State::IDLE: return "IDLE";
    case Kez_Client_State::RECONCILING: return "RECONCILING";
    case Kez_Client_State::GETTING: return "GETTING";
    case Kez_Client_State::SHELVING: return "SHELVING";
    }
    return {};
}

std::string_view format_enum_name(Kez_Reconcile_Type type) {
    switch (type) {
    case Kez_Reconcile_Type::NONE: return "NONE";
    case Kez_Reconcile_Type::PATHS: return "PATHS";
    case Kez_Reconcile_Type::FULL: return "FULL";
    case Kez_Reconcile_Type::FULL_RELOAD_IGNORE: return "FULL_RELOAD_IGNORE";
    case Kez_Reconcile_Type::FULL_DISCARD_CACHED: return "FULL_DISCARD_CACHED";
    }
    return {};
}

void kez_client_request_reconcile(Kez_Client &client, Kez_Reconcile_Type reconcile_type, bool revert_local_changes,
                                  Kez_Ignore_Cache *ignore_cache) {
    if (!client.root_file_watcher) return;
    Kez_Client_Reconcile_Request &request = client.reconcile_request;
    if (reconcile_type > request.type) request.type = reconcile_type;
    request.revert_local_changes = revert_local_changes;
    request.ignore_cache = ignore_cache;
    client.time_can_reconcile = monotonic_seconds() + RECONCILE_DELAY_SECONDS;
}

void kez_client_reconcile_cancel(Kez_Client &client) {
    if (client.state != Kez_Client_State::RECONCILING) return;
    Kez_Client_Reconcile &run = client.reconcile_in_progress;
    assert_and_break(run.state != Kez_Client_Reconcile_State::NONE, "A reconciling client has no reconcile running");
    kez_log(Kez_Log_Level::DEBUG, "Cancelling reconcile after %s", monotonic_seconds() - run.time_started);
    run.state = Kez_Client_Reconcile_State::NONE;
    run.progress_index = 0;
    // Swapped with empty lists so that their memory goes too.
    std::vector<Kez_Reconcile_Path>().swap(run.reconcile_paths);
    std::vector<Flat_Array_Locator>().swap(run.ws_files_need_checksums);
    std::vector<Flat_Array_Locator>().swap(run.ws_files_need_lock);
    run.checksum_bytes_size = 0;
    run.checksum_bytes_read = 0;
    run.file.reset();
    run.hash_data = XXH64_state_t{};
    client.state = Kez_Client_State::IDLE;
}
