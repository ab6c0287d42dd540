// Committed-changelist queries: QUERY_CLS and SYNC_COMMITTED_CL (see Kez_Server.h).
//
// Both only read. QUERY_CLS is one indexed look-up per asked changelist in the project's changelist database.
// SYNC_COMMITTED_CL captures a snapshot of the committed changelist into its own request on its first pass (the
// request's `snapshot_taken`, since an edit time of 0 is valid) and answers every page from it, so a paged sync stays
// consistent while the changelist's comment or flags change meanwhile.
//
// A page holds a piece of the comment and a run of build flags within one budget of KEZ_NETWORK_MESSAGE_CONTENT_BUDGET
// (65,292) bytes, shared by both: the comment is answered first, the flags take what it leaves. A flag costs the
// larger of its data length + 40 and its encoded size and is never split across pages; one that cannot fit even an
// empty page goes alone with its data cut to fit.
#include <algorithm>
#include <string>
#include <vector>

#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

using Error = Kez_Command_Error;
using Outcome = Kez_Server_Request_Outcome;

constexpr int64_t PAGE_BUDGET = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET;
constexpr int64_t BUILD_FLAG_COST = 40;

int64_t build_flag_cost(const Kez_Build_Flag_Entry &flag) {
    return std::max(static_cast<int64_t>(flag.data.size()) + BUILD_FLAG_COST, dv_bytes_needed(flag));
}

// Cuts a flag's data until the flag costs at most `room`.
void cut_to_fit(Kez_Build_Flag_Entry &flag, int64_t room) {
    const int64_t over = build_flag_cost(flag) - room;
    if (over > 0) flag.data.resize(flag.data.size() - static_cast<size_t>(std::min<int64_t>(over, flag.data.size())));
}

void capture_snapshot(Kez_Sync_Committed_Cl_Request &request, const Kez_Changelist &cl,
                      const Kez_Changelist_Entry &entry) {
    request.server_edit_time = entry.edit_time;
    request.comment = cl.committed_revision.comment;
    request.build_flags = cl.committed_revision.build_flags;
    request.edit_user_id = cl.edit_user_id;
    request.stable_state = entry.stable_state;
    request.comment_sent = 0;
    request.build_flags_sent = 0;
    request.snapshot_taken = true;
}

} // namespace

Kez_Command_Error kez_server_query_cls(Kez_Server *server, Kez_Connection *client_connection,
                                       const Kez_Query_Cls_Request &request, Kez_Query_Cls_Response &response) {
    Kez_Connection &connection = *client_connection;
    Kez_Project *project = kez_server_get_project(*server, request.project_id);
    if (!project) {
        kez_connection_log(connection, Kez_Log_Level::ERROR, "Tried to query changelists of unknown project id %",
                           request.project_id);
        return Error::PROJECT_UNKNOWN_ID;
    }
    response.entries.assign(request.cls.size(), Kez_Query_Cl_Entry{});
    for (size_t i = 0; i < request.cls.size(); i++) {
        const Kez_Query_Cl &asked = request.cls[i];
        const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, asked.cl_id);
        if (!entry) {
            kez_connection_log(connection, Kez_Log_Level::WARN,
                               "Tried to query changelist % but it doesn't exist in project %, skipping",
                               kez_cl_id_tprint(asked.cl_id), Escaped{project->data.name});
            continue;
        }
        response.entries[i] = {entry->cl_id, entry->stable_state, entry->edit_time != asked.edit_time};
    }
    return Error::NONE;
}

Kez_Command_Error kez_server_sync_committed_cl(Kez_Server *server, Kez_Connection *client_connection,
                                               Kez_Sync_Committed_Cl_Request &request,
                                               Kez_Sync_Committed_Cl_Response &response) {
    Kez_Connection &connection = *client_connection;
    Kez_Project *project = kez_server_get_project(*server, request.project_id);
    if (!project) {
        kez_connection_log(connection, Kez_Log_Level::ERROR, "Failed to sync % from project with id %, project doesn't "
                           "exist",
                           kez_cl_id_tprint(request.cl_id), request.project_id);
        return Error::PROJECT_UNKNOWN_ID;
    }
    Kez_Changelist *cl = kez_project_get_cl(*project, request.cl_id);
    const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, request.cl_id);
    if (!cl || !entry) {
        kez_connection_log(connection, Kez_Log_Level::ERROR, "Failed to sync %:%, no changelist with this id",
                           Escaped{project->data.name}, kez_cl_id_tprint(request.cl_id));
        return Error::CHANGELIST_UNKNOWN_ID;
    }
    if (cl->state != Kez_Changelist_State::COMMITTED) {
        kez_connection_log(connection, Kez_Log_Level::ERROR, "Failed to sync %:%, the changelist is not committed",
                           Escaped{project->data.name}, kez_cl_id_tprint(request.cl_id));
        return Error::CHANGELIST_NOT_COMMITTED;
    }
    if (!request.snapshot_taken) capture_snapshot(request, *cl, *entry);

    response.edit_time = request.server_edit_time;
    response.edit_user_id = request.edit_user_id;
    response.stable_state = request.stable_state;

    int64_t budget = PAGE_BUDGET;
    const int64_t comment_size = static_cast<int64_t>(request.comment.size());
    if (request.comment_sent < comment_size) {
        const int64_t piece = std::min(comment_size - request.comment_sent, budget);
        response.comment = request.comment.substr(static_cast<size_t>(request.comment_sent), static_cast<size_t>(piece));
        request.comment_sent += piece;
        budget -= piece;
    }
    // The page's flags leave the snapshot: they are answered once, and only the count sent is read again.
    const int64_t flag_count = static_cast<int64_t>(request.build_flags.size());
    while (request.build_flags_sent < flag_count) {
        Kez_Build_Flag_Entry &flag = request.build_flags[static_cast<size_t>(request.build_flags_sent)];
        const int64_t cost = build_flag_cost(flag);
        if (cost > budget) {
            const bool page_is_empty = budget == PAGE_BUDGET;
            if (!page_is_empty) break;
            kez_connection_log(connection, Kez_Log_Level::WARN,
                               "Build flag % of changelist % in % needs % bytes, more than a page holds; sending its "
                               "data cut to fit",
                               flag.id, kez_cl_id_tprint(request.cl_id), Escaped{project->data.name}, cost);
            cut_to_fit(flag, budget);
        }
        budget -= std::min(build_flag_cost(flag), budget);
        response.build_flags.push_back(std::move(flag));
        request.build_flags_sent++;
    }
    response.skip_build_flags_free = true;
    response.finished = request.comment_sent >= comment_size && request.build_flags_sent >= flag_count;
    return Error::NONE;
}

// ---- the dispatcher's share ---------------------------------------------------------------------------------------

Outcome kez_server_handle_query_cls(Kez_Server *server, Kez_Connection *connection, Kez_Command_Request &request,
                                    Kez_Command_Response &response) {
    return {kez_server_query_cls(server, connection, request.data.query_cls, response.data.query_cls)};
}

Outcome kez_server_handle_sync_committed_cl(Kez_Server *server, Kez_Connection *connection,
                                            Kez_Command_Request &request, Kez_Command_Response &response) {
    Kez_Sync_Committed_Cl_Response &page = response.data.sync_committed_cl;
    const Error error = kez_server_sync_committed_cl(server, connection, request.data.sync_committed_cl, page);
    return {error, error != Error::NONE || page.finished};
}
