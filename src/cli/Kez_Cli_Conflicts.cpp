// Handlers of the conflict commands: conflict-list, conflict-resolve and conflict-reset.
//
// conflict-list queues the offline CONFLICT_LIST request. conflict-resolve and conflict-reset only check what they are
// asked and say what they would change: resolving needs a user interface to ask permission and to judge a merge, which
// kez-cli does not have, so both end with the creators' "only available on the GUI version" line and change nothing.
#include <string>
#include <vector>

#include "Kez_Asset.h"
#include "Kez_Cli.h"
#include "Kez_Cli_Handler_Support.h"
#include "Kez_Client.h"
#include "Kez_Conflict.h"
#include "Kez_Project.h"
#include "Runtime/Ascii.h"
#include "Utf8/Unicode_Case_Unique.h"

namespace {

using Error = Kez_Cli_Error;
using kez_cli_handler::result;
using State = Kez_Conflict_State;

// One conflict record a command looks at, with the path it is named by (empty when its asset has no known path).
struct Visited_Conflict {
    uint32_t asset_id = 0;
    State state = State::NONE;
    std::string_view path;
};

// The conflicts the paths name, in the paths' order (WARN for a path naming no asset, or an asset without a conflict),
// or every conflict of the workspace without paths.
std::vector<Visited_Conflict> visit_conflicts(Kez_Client &client, const Kez_Project &project,
                                              std::span<const std::string_view> paths) {
    const Kez_Conflict_Db &db = client.workspace.conflict_db;
    std::vector<Visited_Conflict> visited;
    if (paths.empty()) {
        for (const auto &[asset_id, conflict] : db.conflicts)
            visited.push_back({asset_id, conflict.state, kez_project_get_relative_path(project, asset_id)});
        return visited;
    }
    for (std::string_view path : paths) {
        const uint32_t asset_id = kez_project_get_asset_id(project, path, false);
        if (asset_id == 0) {
            kez_log(Kez_Log_Level::WARN, "There is no file with relative path %, ignoring it", path);
            continue;
        }
        auto found = db.conflicts.find(asset_id);
        if (found == db.conflicts.end()) {
            kez_log(Kez_Log_Level::WARN, "% does not have any conflict, ignoring it", path);
            continue;
        }
        visited.push_back({asset_id, found->second.state, path});
    }
    return visited;
}

// The workspace client of a conflict command, with the workspace's project; the error that stops the command
// otherwise.
struct Conflict_Client {
    Kez_Client *client = nullptr;
    const Kez_Project *project = nullptr;
    Error error = Error::NONE;
};
Conflict_Client make_client(bool listen_to_filesystem, bool auto_connect, bool auto_sync) {
    const Kez_Cli_Client_Result made =
        kez_cli_create_client_from_workspace(listen_to_filesystem, auto_connect, auto_sync);
    if (made.error != Error::NONE) return {nullptr, nullptr, made.error};
    const Kez_Project *project = kez_client_get_project(*made.client);
    if (!project) return {nullptr, nullptr, Error::NO_BRANCH_IN_WORKSPACE};
    return {made.client, project, Error::NONE};
}

} // namespace

Kez_Cli_Result kez_cli_handle_conflict_list(std::vector<std::string_view> &params) {
    const Conflict_Client made = make_client(true, false, false);
    if (!made.client) return result(made.error, "conflict-list");
    std::vector<std::string> relative_paths_norm;
    relative_paths_norm.reserve(params.size());
    for (std::string_view path : params)
        relative_paths_norm.push_back(
            utf8_to_lower_unique(kez_workspace_get_relative_path_from_path_talloc(made.client->workspace, path)));
    kez_client_queue_conflict_list(*made.client, relative_paths_norm);
    return {Error::NONE, {}};
}

Kez_Cli_Result kez_cli_handle_conflict_resolve(std::vector<std::string_view> &params) {
    if (params.empty()) return result(Error::NO_ARGUMENTS, "conflict-resolve");
    const std::string_view keep = kez_cli_get_param_trim(params, "-keep", {}).value;
    if (keep.empty()) return result(Error::NO_KEEP_ARGUMENT, "conflict-resolve");
    const Kez_Cli_Bool_Param allow_resolved = kez_cli_get_bool_param_trim(params, "-allow_resolved", false);
    if (!allow_resolved.valid) {
        kez_app_note_failure(2);  // a wrong command line
        kez_log(Kez_Log_Level::ERROR, "-allow_resolved has invalid value, valid options are 'true' and 'false'");
        return result(Error::NONE, "conflict-resolve");
    }
    const std::string keep_word = ascii_lower(keep);
    State wanted = State::NONE;
    if (keep_word == "ours") wanted = State::RESOLVED_OURS;
    else if (keep_word == "theirs") wanted = State::RESOLVED_THEIRS;
    else return result(Error::KEEP_ARGUMENT_INVALID, "conflict-resolve");

    const Conflict_Client made = make_client(true, true, true);
    if (!made.client) return result(made.error, "conflict-resolve");
    Kez_Conflict_Resolve resolve{{}, wanted};
    for (const Visited_Conflict &visited : visit_conflicts(*made.client, *made.project, params)) {
        if (visited.state != wanted && (visited.state == State::NEEDS_RESOLVING || allow_resolved.value)) {
            resolve.asset_ids.push_back(visited.asset_id);
            continue;
        }
        // A conflict whose asset has no known path is passed over without a word.
        if (visited.path.empty()) continue;
        const std::string_view state = kez_conflict_state_tprint(visited.state);
        if (visited.state == wanted) kez_log(Kez_Log_Level::WARN, "% is already %, ignoring it", visited.path, state);
        else if (params.empty()) kez_log(Kez_Log_Level::WARN, "% is %, ignoring it", visited.path, state);
        else
            kez_log(Kez_Log_Level::WARN,
                    "% is already %, to change it you need to pass '-allow_resolved true' argument, ignoring it",
                    visited.path, state);
    }
    kez_client_queue_resolve_conflicts(*made.client, resolve);
    return result(Error::NONE, "conflict-resolve");
}

Kez_Cli_Result kez_cli_handle_conflict_reset(std::vector<std::string_view> &params) {
    const Conflict_Client made = make_client(true, true, true);
    if (!made.client) return result(made.error, "conflict-reset");
    Kez_Conflict_Resolve resolve{{}, State::NEEDS_RESOLVING};
    for (const Visited_Conflict &visited : visit_conflicts(*made.client, *made.project, params)) {
        if (visited.state != State::NEEDS_RESOLVING) resolve.asset_ids.push_back(visited.asset_id);
        else if (!params.empty())
            kez_log(Kez_Log_Level::WARN, "% is already %, ignoring it", visited.path,
                    kez_conflict_state_tprint(visited.state));
    }
    kez_client_queue_resolve_conflicts(*made.client, resolve);
    return result(Error::NONE, "conflict-reset");
}
