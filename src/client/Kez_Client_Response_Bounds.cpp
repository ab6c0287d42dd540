// The bounds a server's answer must keep before any handler sizes a table or loops on what it carries: ids may grow
// the client's tables only by what the answer itself brings, counts must be backed by what was sent. See Kez_Client.h.
#include <algorithm>

#include "Kez_Client.h"
#include "Runtime/Format.h"

namespace {

// The asset paths a PROJECT_SYNC part may add: up to the highest id held, by the request or by earlier parts, plus
// one per record the part carries. Moves the pending request's `sent_asset_id` (the server's position, unused by
// the client otherwise) to the highest id the parts carried. Unchecked, a far asset path id would size the path table
// for it (160 GiB for 0xFFFFFFF0) and the command would die of the allocation.
std::string project_sync_fault(Kez_Client &client, Kez_Project_Sync_Request &sync,
                               const Kez_Project_Sync_Response &answer) {
    Kez_Project *project = kez_client_get_project(client, sync.project_id);
    if (!project) return {};

    const uint64_t held_assets =
        std::max({project->asset_path_db.last_asset_id, sync.last_asset_id, sync.sent_asset_id});
    const uint64_t asset_limit = held_assets + answer.asset_paths.size();
    uint32_t highest_asset = static_cast<uint32_t>(held_assets);
    for (const Kez_Asset_Path &path : answer.asset_paths) {
        if (path.asset_id > asset_limit) {
            return tprint("The server sent asset path id %, beyond the % asset paths held and the % in its answer",
                          path.asset_id, held_assets, answer.asset_paths.size());
        }
        highest_asset = std::max(highest_asset, path.asset_id);
    }

    const std::vector<Kez_Changelist_Entry> &held_entries = project->cl_db.cl_entries;
    const std::vector<Kez_Changelist_Entry> &entries = answer.cl_entries;
    if (!entries.empty() && entries.front().cl_id > held_entries.size() + 1) {
        return tprint("The server sent changelist entry id %, beyond the % changelist entries held",
                      entries.front().cl_id, held_entries.size());
    }
    for (size_t i = 1; i < entries.size(); i++) {
        if (entries[i].cl_id != static_cast<uint64_t>(entries.front().cl_id) + i) {
            return tprint("The server sent changelist entry id % at position % of a list starting at %",
                          entries[i].cl_id, i + 1, entries.front().cl_id);
        }
    }
    const uint64_t entry_limit = entries.empty() ? held_entries.size()
                                                 : std::max<uint64_t>(held_entries.size(), entries.back().cl_id);

    for (const Kez_Changelist &cl : answer.cls) {
        if (cl.id == 0 || cl.id > entry_limit) continue;  // not applied: the handler skips it
        const Kez_Changelist_Revision &revision = cl.committed_revision;
        for (const Kez_Asset_Rename &rename : revision.renames) {
            if (rename.asset_id == 0 || rename.asset_id > highest_asset) {
                return tprint("The server sent asset id % in changelist %, beyond the % asset paths held",
                              rename.asset_id, cl.id, highest_asset);
            }
        }
        for (const Kez_Asset_Change &change : revision.changes) {
            if (change.asset_id == 0 || change.asset_id > highest_asset) {
                return tprint("The server sent asset id % in changelist %, beyond the % asset paths held",
                              change.asset_id, cl.id, highest_asset);
            }
        }
    }

    if (answer.finished) {
        if (answer.head_cl_id > entry_limit) {
            return tprint("The server sent head changelist id %, beyond the % changelist entries held",
                          answer.head_cl_id, entry_limit);
        }
        if (answer.client_branch_stable_cl_id > entry_limit) {
            return tprint("The server sent stable changelist id %, beyond the % changelist entries held",
                          answer.client_branch_stable_cl_id, entry_limit);
        }
    }
    sync.sent_asset_id = highest_asset;
    return {};
}

// A part that leaves the client short of the server's count must bring actions: the server sends its log in order,
// and a count not backed by what was sent would keep the request waiting for parts that never come. Mended: `init`
// against such a server waited for good.
std::string admin_log_sync_fault(const Kez_Admin_Log_Sync_Request &sync, const Kez_Admin_Log_Sync_Response &answer) {
    if (answer.server_actions_count < 0) {
        return tprint("The server sent admin log count %, below 0", answer.server_actions_count);
    }
    if (answer.actions.empty() && sync.client_actions_count < answer.server_actions_count) {
        return tprint("The server sent admin log count %, beyond the % actions held, with no action in its answer",
                      answer.server_actions_count, sync.client_actions_count);
    }
    // A log only grows by what is sent: actions past the count would be applied a second time.
    const int64_t received = static_cast<int64_t>(answer.actions.size());
    if (received > 0 && sync.client_actions_count > answer.server_actions_count - received) {
        return tprint("The server sent % admin log actions after the % held, past its admin log count %", received,
                      sync.client_actions_count, answer.server_actions_count);
    }
    return {};
}

} // namespace

std::string kez_client_response_bounds_fault(Kez_Client &client, Kez_Command_Request &request,
                                             const Kez_Command_Response &response) {
    const Kez_Command_Response_Data &answer = response.data;
    switch (response.type) {
    case Kez_Command_Type::PROJECT_SYNC:
        return project_sync_fault(client, request.data.project_sync, answer.project_sync);
    case Kez_Command_Type::ADMIN_LOG_SYNC: return admin_log_sync_fault(request.data.admin_log_sync, answer.admin_log_sync);
    case Kez_Command_Type::USER_RESET_PASSWORD: {
        const size_t asked = request.data.user_reset_password.user_ids.size();
        const size_t failed = answer.user_reset_password.failed_user_ids.size();
        if (failed > asked) {
            return tprint("The server sent % failed user ids, beyond the % users asked for", failed, asked);
        }
        return {};
    }
    case Kez_Command_Type::GET_UPDATE: {
        // Counts and signs are the get's own checks; what the sizes add up to must stay a number.
        int64_t total = client.connection.get_in_progress.bytes_size;
        for (const int64_t size : answer.get_update.transfer_sizes) {
            if (size > 0 && size > INT64_MAX - total) {
                return tprint("The server sent transfer size %, beyond what % bytes already announced leave", size,
                              total);
            }
            if (size > 0) total += size;
        }
        return {};
    }
    default: return {};
    }
}
