// Integrity checks on the server: the whole check at start-up and CHECK_INTEGRITY, one slice per pass (see
// Kez_Server.h).
//
// Each committed changelist is read back from its chunk files by kez_project_check_integrity
// (Kez_Manifest_Integrity.cpp), which decompresses every stored block and compares sizes and content checksums. A
// damaged changelist is a result, never an error: the check goes on. At most one check an administrator asked for
// runs per project, advanced only by the connection that started it; the server keeps no results beyond the answers.
#include <algorithm>
#include <string>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_App.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Runtime/Escape.h"
#include "Runtime/Log.h"

namespace {

using Error = Kez_Command_Error;
using Outcome = Kez_Server_Request_Outcome;

// The most results one answer carries: 12 bytes each within the page budget.
constexpr int64_t MAX_RESULTS_PER_ANSWER = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET / 12;

// A check record with its reading state: a 2 MiB buffer and a decompressor of 4 blocks of 64 KiB.
Kez_Server_Integrity_Check make_check(uint64_t connection_id, uint32_t user_id, uint32_t project_id,
                                      uint32_t first_cl_id, int64_t limit) {
    Kez_Server_Integrity_Check check;
    check.connection_id = connection_id;
    check.user_id = user_id;
    check.project_id = project_id;
    check.current_shelf_id = {first_cl_id, 0};
    check.num_cls_can_check = limit > 0 ? limit : INT64_MAX;
    check.buffer.assign(static_cast<size_t>(KEZ_INTEGRITY_CHECK_BUFFER_SIZE), 0);
    check.decompressor = kez_decompressor_alloc(KEZ_COMPRESSION_BLOCK_SIZE_KB, KEZ_COMPRESSION_RING_BLOCKS);
    return check;
}

Kez_Server_Integrity_Check *find_check(Kez_Server *server, uint32_t project_id) {
    for (Kez_Server_Integrity_Check &check : server->integrity_checks)
        if (check.project_id == project_id) return &check;
    return nullptr;
}

} // namespace

void kez_server_check_integrity(Kez_Server *server, uint32_t project_id) {
    if (project_id == 0) kez_log(Kez_Log_Level::INFO, "Starting server integrity check");
    Kez_Server_Integrity_Check check = make_check(0, 0, 0, 0, 0);
    const Kez_Connection nobody;  // id 0: the lines carry no connection prefix
    int64_t projects_checked = 0;
    int64_t projects_passed = 0;
    for (Kez_Project &project : server->project_db.projects) {
        if (project_id != 0 && project.data.id != project_id) continue;
        kez_log(Kez_Log_Level::INFO, "Starting project % integrity check", Escaped{project.data.name});
        int64_t passed = 0;
        int64_t failed = 0;
        for (const Kez_Changelist_Entry &entry : project.cl_db.cl_entries) {
            if (entry.commit_id == 0) continue;
            check.current_shelf_id = {entry.cl_id, 0};
            if (kez_project_check_integrity(project, check, nobody).integrity == Kez_Changelist_Integrity::PASSED)
                passed++;
            else
                failed++;
        }
        projects_checked++;
        if (failed > 0) {
            kez_log(Kez_Log_Level::ERROR, "[FAILED] Finished project % integrity check. Only %/% changelist(s) passed",
                    Escaped{project.data.name}, passed, passed + failed);
        } else {
            kez_log(Kez_Log_Level::INFO, "[  OK  ] Finished project % integrity check. All changelists (%) passed",
                    Escaped{project.data.name}, passed);
            projects_passed++;
        }
    }
    if (project_id != 0) return;
    if (projects_passed < projects_checked) {
        kez_log(Kez_Log_Level::ERROR,
                "[FAILED] Only %/% project(s) passed their integrity check. A project that doesn't pass all integrity "
                "checks means that it is most likely corrupted. You should restore a server backup before continuing "
                "to use that project.",
                projects_passed, projects_checked);
    } else {
        kez_log(Kez_Log_Level::INFO, "[  OK  ] All projects (%) passed integrity check.", projects_passed);
    }
}

Kez_Command_Error kez_server_check_integrity(Kez_Server *server, Kez_Server_Integrity_Check &check,
                                             Kez_Connection *connection, Kez_Check_Integrity_Response &response) {
    Kez_Project *project = kez_server_get_project(*server, check.project_id);
    if (!project) {
        response.finished = true;
        return Error::PROJECT_UNKNOWN_ID;
    }
    // Read afresh on every slice: commits go on while a check runs.
    const uint32_t last = static_cast<uint32_t>(project->cl_db.cl_entries.size());
    const uint32_t current = check.current_shelf_id.cl_id;
    const int64_t ids_left = current == 0 || current > last ? 0 : static_cast<int64_t>(last - current) + 1;
    int64_t left = std::min({check.num_cls_can_check - check.num_checked, ids_left, MAX_RESULTS_PER_ANSWER});
    response.cls_checked.reserve(static_cast<size_t>(std::max<int64_t>(left, 0)));
    while (left > 0) {
        const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, check.current_shelf_id.cl_id);
        if (!entry) {
            kez_connection_log(*connection, Kez_Log_Level::ERROR,
                               "While performing integrity check found missing changelist entry, which should never "
                               "happen, which means that project % is most likely corrupted! Changelist in question "
                               "was %, aborting",
                               Escaped{project->data.name}, kez_shelf_id_tprint(check.current_shelf_id));
            response.finished = true;
            return Error::CHANGELIST_MISSING;
        }
        if (entry->commit_id != 0) {
            const uint32_t cl_id = entry->cl_id;
            check.current_shelf_id = {cl_id, 0};
            Kez_Integrity_Result result = kez_project_check_integrity(*project, check, *connection);
            if (result.integrity == Kez_Changelist_Integrity::PASSED) check.num_passed++;
            check.num_checked++;
            left--;
            response.cls_checked.push_back({cl_id, result.asset_id_with_error, result.integrity});
        }
        check.current_shelf_id.cl_id++;
        if (check.current_shelf_id.cl_id > last) break;
        if (!kez_has_time_left_in_tick()) break;
    }
    response.finished = check.current_shelf_id.cl_id > last || check.current_shelf_id.cl_id == 0 ||
                        check.num_checked >= check.num_cls_can_check;
    return Error::NONE;
}

void kez_server_remove_check_integrity(Kez_Server *server, uint32_t project_id, Kez_Connection *connection,
                                       bool was_aborted) {
    std::vector<Kez_Server_Integrity_Check> &checks = server->integrity_checks;
    auto at = std::find_if(checks.begin(), checks.end(),
                           [&](const Kez_Server_Integrity_Check &check) { return check.project_id == project_id; });
    if (at == checks.end()) return;
    if (was_aborted)
        kez_connection_log(*connection, Kez_Log_Level::INFO, "Aborting integrity check for project id %", project_id);
    if (at + 1 != checks.end()) *at = std::move(checks.back());
    checks.pop_back();
}

void kez_server_abort_connection_integrity_checks(Kez_Server *server, Kez_Connection *client_connection) {
    if (client_connection->id == 0) return;
    std::vector<Kez_Server_Integrity_Check> &checks = server->integrity_checks;
    for (size_t i = checks.size(); i-- > 0;) {
        if (i < checks.size() && checks[i].connection_id == client_connection->id)
            kez_server_remove_check_integrity(server, checks[i].project_id, client_connection, true);
    }
}

Outcome kez_server_handle_check_integrity(Kez_Server *server, Kez_Connection *connection,
                                          Kez_Command_Request &request, Kez_Command_Response &response) {
    const Kez_Check_Integrity_Request &body = request.data.check_integrity;
    Kez_Check_Integrity_Response &answer = response.data.check_integrity;
    Kez_Server_Integrity_Check *check = find_check(server, body.project_id);
    if (!check) {
        if (!kez_server_get_project(*server, body.project_id)) return {Error::PROJECT_UNKNOWN_ID};
        server->integrity_checks.push_back(make_check(connection->id, connection->user_id, body.project_id,
                                                      body.from_cl_id == 0 ? 1 : body.from_cl_id,
                                                      body.num_cls_can_check));
        check = &server->integrity_checks.back();
    }
    answer.user_id_performing_check = check->user_id;
    if (check->connection_id != connection->id) return {Error::INTEGRITY_CHECK_ONGOING};
    Error error = kez_server_check_integrity(server, *check, connection, answer);
    if (error != Error::NONE) {
        kez_server_remove_check_integrity(server, body.project_id, connection, true);
        return {error};
    }
    if (!answer.finished) return {Error::NONE, false};
    kez_server_remove_check_integrity(server, body.project_id, connection, false);
    return {};
}
