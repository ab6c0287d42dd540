// The client's mirror of the server's metadata, besides its syncs (Kez_Client_Metadata_Sync.cpp): the answers to the
// metadata requests, the changelist sync queries of the idle tick, stable states, build flags and content-flag masks,
// the statistics polling, the branch switch kind, and the answers of the server's administration. See Kez_Client.h.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "Kez_App.h"
#include "Kez_Client.h"
#include "Kez_Command_Flags.h"
#include "Kez_Firewall.h"
#include "Kez_Flags.h"
#include "Kez_Network.h"
#include "Kez_Utils.h"
#include "Kez_Vault.h"
#include "Kez_Workspace.h"
#include "Kez_Workspace_File.h"
#include "Runtime/Escape.h"
#include "Runtime/Int128.h"
#include "Runtime/Log.h"

// Sorts the server's answers by command type, brings the local databases in line with them, logs
// the outcome and queues follow-up syncs. The two response handlers return true once a request is
// finished and false while more answers to it are due. Changelist ids that need work wait in three
// queues of the project; a query's answer can feed the sync queue, and a loop bound to the frame's
// end time empties them. Queued requests come in two halves: one function stores the arguments and
// a step, which later pushes a command or acts on the workspace.
std::string_view kez_user_role_display_name(Kez_User_Role role) {
    switch (role) {
    case Kez_User_Role::INACTIVE: return "Inactive";
    case Kez_User_Role::GUEST: return "Guest";
    case Kez_User_Role::NORMAL: return "Normal";
    case Kez_User_Role::BOT: return "Bot";
    case Kez_User_Role::MANAGER: return "Manager";
    case Kez_User_Role::ADMIN: return "Admin";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // with switch warnings turned on can name a role that was added to the enum but not here.
    return "Unknown";
}

// Id 0 stands for a user without an id and prints as [user:unknown]. The email and the user name
// go through Escaped because they are free text that ends up in log lines.
std::string kez_user_display_tprint(const Kez_User_Data &data) {
    const std::string who = data.id == 0 ? std::string("[user:unknown]") : kez_user_id_tprint(data.id);
    return tprint("% = {%, %, %}", who, Escaped{data.email}, Escaped{data.username},
                  kez_user_role_display_name(data.role));
}

namespace kez_client_metadata_detail {

// A user named by id: the bot, or 1 up to the number of users; none otherwise.
Kez_User *known_user(Kez_Client &client, uint32_t user_id) {
    // The bot lives in its own field and not in the users array, so its id has to be matched
    // before the range test below.
    if (user_id == KEZ_BOT_USER_ID) return &client.user_db.bot;
    // Users lie in the array by id without gaps: id 1 is element 0, and with 3 users id 3 is
    // element 2 while id 4 gives none. Without the test for 0 the subtraction would wrap round to
    // a huge index. The pointer goes straight into the array, so it must not be kept while users
    // may be added.
    if (user_id == 0 || user_id > client.user_db.users.size()) return nullptr;
    return &client.user_db.users[user_id - 1];
}

} // namespace kez_client_metadata_detail

namespace {

using kez_client_metadata_detail::known_user;

// ---- metadata answers -----------------------------------------------------------------------------------------------

bool handle_branch_add(Kez_Client &client, const Kez_Branch_Add_Request &request,
                       const Kez_Branch_Add_Response &answer) {
    // Each lookup runs only if the one before it found something, so a non-null root_branch proves
    // that the project and the root changelist are there too. When a link is missing only the log
    // text gets poorer; the follow-up requests are queued either way.
    Kez_Project *project = kez_client_get_project(client, request.project_id);
    const Kez_Changelist_Entry *root = project ? kez_project_get_cl_entry(*project, request.root_cl_id) : nullptr;
    const Kez_Branch *root_branch = root ? kez_project_get_branch(*project, root->branch_id) : nullptr;
    if (root_branch) {
        kez_log(Kez_Log_Level::INFO, "Branch % created from {%:%}", Escaped{request.name},
                Escaped{root_branch->data.name}, request.root_cl_id);
    } else {
        kez_log(Kez_Log_Level::INFO, "Branch % created (missing data locally)", Escaped{request.name});
    }
    kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
    // The switch takes ids or names as text, so both ids are turned into decimal strings and its
    // step parses them back. That step looks the branch up in the local project and ends in an
    // error if it isn't there, which is why the admin log sync is queued ahead of it.
    if (request.auto_switch) {
        kez_client_queue_switch_branch(client, std::to_string(request.project_id), std::to_string(answer.branch_id));
    }
    return true;
}

// Applies the state that the server answered, not the one that was requested. Without a local
// project nothing happens; without the changelist entry or its branch the whole project is synced
// instead.
void handle_stable_state_change(Kez_Client &client, const Kez_Stable_State_Change_Request &request,
                                const Kez_Stable_State_Change_Response &answer) {
    Kez_Project *project = kez_client_get_project(client, request.project_id);
    if (!project) return;
    Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, request.cl_id);
    Kez_Branch *branch = entry ? kez_project_get_branch(*project, entry->branch_id) : nullptr;
    // The 0 for the user leaves the name out of the log line, as this is the answer to the
    // client's own request.
    if (entry && branch) kez_client_set_cl_stable_state(client, *project, *branch, *entry, answer.stable_state, 0);
    // Differing edit times show that the server's record of the changelist isn't the one held
    // here, so that one changelist is fetched again. A missing entry doesn't count as edited: it
    // has no branch either, and the project sync covers it.
    const bool edited_elsewhere = entry && !(entry->edit_time == answer.edit_time);
    if (!branch) kez_client_queue_project_sync(client, request.project_id);
    if (edited_elsewhere) kez_client_queue_sync_committed_cl(client, request.project_id, request.cl_id);
}

void handle_query_cls(Kez_Client &client, const Kez_Query_Cls_Request &request, const Kez_Query_Cls_Response &answer) {
    Kez_Project *project = kez_client_get_project(client);
    // The project may have changed between the query and its answer. Changelist ids count per
    // project, so applying the answer to another project would mark the wrong changelists.
    if (!project || project->data.id != request.project_id) return;
    bool changed = false;
    for (const Kez_Query_Cl_Entry &received : answer.entries) {
        Kez_Changelist_Entry *entry = kez_project_get_cl_entry(*project, received.cl_id);
        if (!entry) continue;
        if (entry->stable_state != received.stable_state) {
            kez_log_progress(Kez_Log_Level::INFO, "Stable state of %:% synced from % to %", Escaped{project->data.name},
                             kez_cl_id_tprint(received.cl_id), kez_stable_state_tprint(entry->stable_state),
                             kez_stable_state_tprint(received.stable_state));
            entry->stable_state = received.stable_state;
            changed = true;
        }
        // Only the id is noted here. kez_client_handle_cls_ids_need_sync turns it into a
        // SYNC_COMMITTED_CL request in an idle tick, when the connection has room for one.
        if (received.was_edited) project->cl_db.cl_ids_need_sync.push(received.cl_id);
    }
    // Saved once after the loop, however many entries changed, and not at all when the states
    // already agreed.
    if (changed) kez_project_save_cl_db(*project);
}

// ---- administration answers -----------------------------------------------------------------------------------------

using kez_firewall_detail::find_exact;
using kez_firewall_detail::remove_unordered;

// The client-side removal: the first entry of the same bytes, or every entry for an empty address.
template <class Entry>
void remove_from_copy(std::vector<Entry> &list, std::string_view ip) {
    if (ip.empty()) {
        list.clear();
        return;
    }
    // A negative index means that no entry has these bytes, and the list stays as it is. Only one
    // entry goes per call: removing a from {a, b, a} leaves one a behind. The order of the rest
    // isn't kept, so no caller may hold on to positions.
    const int64_t index = find_exact(list, ip);
    if (index >= 0) remove_unordered(list, static_cast<size_t>(index));
}

void handle_server_config(Kez_Client &client, const Kez_Server_Config_Request &request,
                          Kez_Server_Config_Response &answer) {
    client.server_config = std::move(answer.config);
    const std::string printed = kez_server_config_tprint(client.server_config);
    if (request.is_reading) {
        kez_log(Kez_Log_Level::INFO, "Server config:\n%", printed);
    } else {
        kez_log(Kez_Log_Level::INFO, "Server config updated:\n%", printed);
    }
    const std::string &port = client.server_config.port;
    // Everything below deals with a changed port only. The configuration has been stored by now
    // with whatever port the server sent; client.port is the value that the check guards, and it
    // keeps its old setting if the new one is invalid.
    if (port == client.port) return;
    if (!kez_is_valid_port(port)) {
        kez_log(Kez_Log_Level::ERROR, "Server sent an invalid port '%', keeping %", Escaped{port}, client.port);
        return;
    }
    client.port = port;
    if (kez_client_has_workspace(client)) kez_workspace_save(client.workspace);
}

bool handle_maintenance(Kez_Client &client, Kez_Maintenance_Response &answer) {
    // Copied and not moved, because the report below still reads the answer. Each answer replaces
    // the previous figures, so the client shows the latest state while the cleanup runs.
    client.server_maintenance.purge_datas = answer.purge_datas;
    // False keeps the request open for further answers; the report is logged once, with the
    // figures of the last one.
    if (!answer.finished) return false;
    kez_log(Kez_Log_Level::INFO, "# Maintenance cleanup report");
    String_Builder sb;
    for (const Kez_Purge_Data &purge : answer.purge_datas) {
        std::string_view line;
        switch (purge.type) {
        case Kez_Purge::Type::MEMORY_CACHE: line = " - Memory Cache: purged %\n"; break;
        case Kez_Purge::Type::STORAGE_CACHE: line = " - Storage Cache: purged %\n"; break;
        case Kez_Purge::Type::LOG: line = " - Logs: purged %\n"; break;
        case Kez_Purge::Type::CRASHDUMP: line = " - Crashdumps: purged %\n"; break;
        // A type without a text is left out of the report. Going on with the empty line would
        // append a format that has no place for the size.
        default: continue;
        }
        sb.append(tprint(line, kez_size_tprint(purge.bytes)));
    }
    kez_log(Kez_Log_Level::INFO, "%", sb.take());
    return true;
}

// Results come in batches, each handled by one call: the counters add up over the calls and the
// summary waits for the finished one. If the project isn't known locally the single results are
// still logged, but nothing is stored and no summary follows.
bool handle_check_integrity(Kez_Client &client, const Kez_Check_Integrity_Request &request,
                            const Kez_Check_Integrity_Response &answer) {
    Kez_Project *project = kez_client_get_project(client, request.project_id);
    Kez_Project_Integrity *integrity = nullptr;
    if (project) {
        if (!project->integrity) project->integrity.emplace();
        integrity = &*project->integrity;
        // Repeated for each batch, since changelists may have been added since the last one.
        // Growing the array keeps the results already stored.
        integrity->cls_integrity.resize(project->cl_db.cl_entries.size());
        integrity->num_checked += static_cast<int64_t>(answer.cls_checked.size());
    }
    for (const Kez_Checked_Cl &checked : answer.cls_checked) {
        // Changelist ids start at 1, so id 1 goes to slot 0 and with 10 entries id 10 goes to slot
        // 9. Id 0 or 11 has no slot: its result is logged and counted but not stored.
        if (integrity && checked.cl_id >= 1 && checked.cl_id <= integrity->cls_integrity.size()) {
            integrity->cls_integrity[checked.cl_id - 1] = {checked.asset_id_with_error, checked.integrity};
        }
        const std::string cl = kez_shelf_id_tprint(checked.cl_id, 0);
        if (checked.integrity == Kez_Changelist_Integrity::PASSED) {
            if (integrity) integrity->num_passed++;
            kez_log(Kez_Log_Level::INFO, "[  OK  ] % passed integrity check", cl);
        } else if (checked.asset_id_with_error != 0) {
            kez_log(Kez_Log_Level::ERROR, "[FAILED] % failed integrity check %", cl,
                    tprint("on %", kez_asset_id_tprint(checked.asset_id_with_error)));
        } else {
            kez_log(Kez_Log_Level::ERROR, "[FAILED] % failed integrity check %", cl,
                    "before starting (i.e. couldn't find / open changelist / changelist revision / manifest)");
        }
    }
    if (!answer.finished) return false;
    if (integrity) {
        kez_log(Kez_Log_Level::INFO, "Integrity check finished: %/% passed", integrity->num_passed,
                integrity->num_checked);
        // num_checked grows by the size of every batch and num_passed only by its passes. Two
        // batches of 50 with one failure between them end as 99/100 and bring the warning.
        if (integrity->num_passed != integrity->num_checked) {
            kez_log(Kez_Log_Level::WARN,
                    "A project that didn't pass all integrity checks most likely means that it is corrupted! Please "
                    "check your server logs and restore your latest working backup");
        }
    }
    return true;
}

void handle_server_stats(Kez_Client &client, const Kez_Server_Stats_Request &request,
                         Kez_Server_Stats_Response &answer) {
    // The answer is emptied by the move, so everything after this reads the client's copy through
    // the references below.
    client.server_stats = std::move(answer.stats);
    const Kez_Server_Stats &stats = client.server_stats;
    const Kez_Storage_Stats &storage = stats.storage_stats;
    // The server's own figures come first, then those of every project. With 1, 2, 3 and 4 bytes
    // here and one project of 20, 300, 5 and 0 bytes, the total is 10 + 325 = 335.
    int64_t total = storage.metadata_bytes + storage.log_bytes + storage.crashdump_bytes + storage.other_bytes;
    for (const Kez_Project_Storage_Stats &project : storage.project_stats) {
        total += project.metadata_bytes + project.data_bytes + project.temp_bytes + project.other_bytes;
    }
    client.server_storage_bytes_cached = total;
    // The poll asks without print, so its answers refresh the stored figures and the cached total
    // without filling the log.
    if (!request.print) return;
    const int64_t up_seconds =
        static_cast<int64_t>(timestamp_seconds_between(stats.startup_time, timestamp_now()));
    kez_log(Kez_Log_Level::INFO,
            "Server Stats:\n  Up time: %\n  Process Id: %\n  RAM: % / %\n  Users: % / % \n  Connections: % / %\n  "
            "Storage: %\n   Metadata: %\n   Logs: %\n   Crashes: %\n   Other: %\n",
            kez_time_in_days_tprint(up_seconds), stats.process_id, kez_size_tprint(stats.ram_current_bytes),
            kez_size_tprint(stats.ram_peak_bytes), stats.users_current, stats.users_peak, stats.connections_current,
            stats.connections_peak, kez_size_tprint(total), kez_size_tprint(storage.metadata_bytes),
            kez_size_tprint(storage.log_bytes), kez_size_tprint(storage.crashdump_bytes),
            kez_size_tprint(storage.other_bytes));
    for (size_t j = 0; j < storage.project_stats.size(); j++) {
        // The figures carry no id; their position gives it, so element 0 belongs to project 1. A
        // project that isn't known locally has no name to print and is skipped, though its bytes
        // are in the total above.
        const Kez_Project *project = kez_client_get_project(client, static_cast<uint32_t>(j + 1));
        if (!project) continue;
        const Kez_Project_Storage_Stats &figures = storage.project_stats[j];
        kez_log(Kez_Log_Level::INFO,
                "\t\t   Project %: %\n\t\t    Metadata: %\n\t\t    Data: %\n\t\t    Other: %\n",
                Escaped{project->data.name},
                kez_size_tprint(figures.metadata_bytes + figures.data_bytes + figures.other_bytes),
                kez_size_tprint(figures.metadata_bytes), kez_size_tprint(figures.data_bytes),
                kez_size_tprint(figures.other_bytes));
    }
}

// The answer names only the users that failed, so successes are the difference between the request
// and the answer. For a single user the likely cause of a failure is worked out from local data;
// for several, the log gives the counts and a general hint.
void handle_reset_password(Kez_Client &client, const Kez_User_Reset_Password_Request &request,
                           const Kez_User_Reset_Password_Response &answer) {
    const Kez_Connection &connection = client.connection;
    const size_t n = request.user_ids.size();
    const size_t f = answer.failed_user_ids.size();
    if (n == 1) {
        const uint32_t user_id = request.user_ids[0];
        const Kez_User *user = known_user(client, user_id);
        if (f == 0) {
            kez_connection_log(connection, Kez_Log_Level::INFO, "Reset password for %", kez_user_id_tprint(user_id));
        } else if (!user) {
            kez_connection_log(connection, Kez_Log_Level::ERROR,
                               "Failed to reset password for %, user doesn't seem to exist",
                               kez_user_id_tprint(user_id));
        } else {
            const Kez_User *own = known_user(client, connection.user_id);
            // Roles are compared by the order of their enumerators, with a lower one taken as
            // having fewer permissions. Reordering Kez_User_Role would turn this explanation
            // round.
            if (own && own->data.role < user->data.role) {
                kez_connection_log(connection, Kez_Log_Level::ERROR,
                                   "Failed to reset password for %, we have don't have enough permissions (our role "
                                   "is % and the other user is %)",
                                   kez_user_id_tprint(user_id), kez_user_role_display_name(own->data.role),
                                   kez_user_role_display_name(user->data.role));
            } else {
                kez_connection_log(connection, Kez_Log_Level::ERROR, "Failed to reset password for % for unknown reason...",
                                   kez_user_id_tprint(user_id));
            }
        }
    } else if (f == 0) {
        kez_connection_log(connection, Kez_Log_Level::INFO, "Reset password for % users", n);
    } else if (f == n) {
        kez_connection_log(connection, Kez_Log_Level::ERROR,
                           "Failed to reset password for all users. Maybe not enough permissions to do so? Only an "
                           "Admin can reset a password of another Admin.");
    } else {
        // Reached when some, but not all, of several users failed. With 5 requested and 2 failed,
        // one line reports 3 resets and a second one lists the 2 failed ids.
        kez_connection_log(connection, Kez_Log_Level::INFO, "Reset password for % users", n - f);
        String_Builder failed;
        for (size_t i = 0; i < f; i++) {
            if (i > 0) failed.append(", ");
            failed.append(kez_user_id_tprint(answer.failed_user_ids[i]));
        }
        kez_connection_log(connection, Kez_Log_Level::ERROR,
                           "Failed to reset password for % users (%). Maybe not enough permissions to do so? Only an "
                           "Admin can reset a password of another Admin.",
                           f, failed.take());
    }
    // A single success is enough for a sync. If all of them failed, or the request was empty,
    // there is nothing new to fetch.
    if (f < n) kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
}

// ---- changelist sync queries ----------------------------------------------------------------------------------------

bool can_send_request(Kez_Client &client) {
    Kez_Connection &connection = client.connection;
    // The state is compared by the order of the enumerators: whatever stands after CONNECTING
    // counts as connected. A new connection state has to be placed in the enum with this in mind.
    return connection.state > Kez_Connection_State::CONNECTING && kez_connection_can_push_request(&connection);
}

} // namespace

// ---- the other metadata answers -------------------------------------------------------------------------------------

bool kez_client_handle_metadata_response(Kez_Client &client, Kez_Command_Request &request,
                                         Kez_Command_Response &response) {
    // Answers hold little more than new ids and times, so names and targets are read from the
    // request they belong to. The response type selects the member on both sides, which means that
    // request and response must be of the same command.
    const Kez_Command_Request_Data &data = request.data;
    const Kez_Command_Response_Data &answer = response.data;
    switch (response.type) {
    case Kez_Command_Type::PROJECT_ADD:
    case Kez_Command_Type::PROJECT_EDIT:
        kez_client_sync_admin_log(client, true, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    case Kez_Command_Type::BRANCH_ADD: return handle_branch_add(client, data.branch_add, answer.branch_add);
    case Kez_Command_Type::BRANCH_EDIT: {
        const Kez_Branch_Edit_Request &edit = data.branch_edit;
        auto [branch, project] = kez_client_get_branch(client, edit.project_id, edit.branch.id);
        if (branch && project) {
            kez_log(Kez_Log_Level::INFO, "Branch % from project % from edited successfully", Escaped{branch->data.name},
                    Escaped{project->data.name});
        } else {
            kez_log(Kez_Log_Level::INFO, "Branch id % edited successfully", edit.branch.id);
        }
        kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    }
    case Kez_Command_Type::TAG_ADD: {
        const Kez_Tag_Add_Request &tag = data.tag_add;
        // 0 means that no other changelist carried the tag before. Any other id is the changelist
        // it was taken from, and the log then reports a move.
        if (answer.tag_add.cl_id_lost_tag != 0) {
            kez_log(Kez_Log_Level::INFO, "Tag % added to % (moved from %)", Escaped{tag.tag_name},
                    kez_cl_id_tprint(tag.cl_id), kez_cl_id_tprint(answer.tag_add.cl_id_lost_tag));
        } else {
            kez_log(Kez_Log_Level::INFO, "Tag % added to %", Escaped{tag.tag_name}, tag.cl_id);
        }
        kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    }
    case Kez_Command_Type::TAG_REMOVE:
        kez_log(Kez_Log_Level::INFO, "Tag % removed from %", Escaped{data.tag_remove.tag_name},
                kez_cl_id_tprint(answer.tag_remove.cl_id_lost_tag));
        kez_client_queue_admin_log_sync(client, true, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    case Kez_Command_Type::STABLE_STATE_CHANGE:
        handle_stable_state_change(client, data.stable_state_change, answer.stable_state_change);
        return true;
    case Kez_Command_Type::BUILD_FLAG_CHANGE:
        // The flag isn't set from the answer. The changelist is synced again as a whole, and only
        // the changelist part of the shelf id is needed for that.
        kez_client_request_sync_committed_cl(client, data.build_flag_change.project_id,
                                             data.build_flag_change.shelf_id.cl_id);
        return true;
    case Kez_Command_Type::QUERY_CLS: handle_query_cls(client, data.query_cls, answer.query_cls); return true;
    default: return true;
    }
}

// ---- administration answers -----------------------------------------------------------------------------------------

bool kez_client_handle_server_admin_response(Kez_Client &client, Kez_Command_Request &request,
                                             Kez_Command_Response &response) {
    const Kez_Command_Request_Data &data = request.data;
    // Not const, unlike the request: the configuration, the statistics and the firewall lists are
    // moved out of it. After the call the response must not be read for them again.
    Kez_Command_Response_Data &answer = response.data;
    const Kez_Connection &connection = client.connection;
    switch (response.type) {
    case Kez_Command_Type::SHUTDOWN:
        kez_log(Kez_Log_Level::WARN, data.shutdown.restart ? "Server will be restarting" : "Server will be shutting down");
        return true;
    case Kez_Command_Type::SERVER_CONFIG: handle_server_config(client, data.server_config, answer.server_config); return true;
    case Kez_Command_Type::MAINTENANCE: return handle_maintenance(client, answer.maintenance);
    case Kez_Command_Type::CHECK_INTEGRITY:
        return handle_check_integrity(client, data.check_integrity, answer.check_integrity);
    case Kez_Command_Type::FIREWALL_EDIT: {
        if (client.firewall) {
            // kez_firewall_update moves the address out of the request it is given, so it works on
            // a copy and the caller's request keeps its address.
            Kez_Firewall_Edit_Request edit = data.firewall_edit;
            kez_firewall_update(client.firewall.get(), &edit);
        }
        kez_client_queue_admin_log_sync(client, false, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    }
    case Kez_Command_Type::FIREWALL_GET: {
        Kez_Firewall_Get_Response &lists = answer.firewall_get;
        // The lists can arrive in several answers, each appended to what is already there. Without
        // a local copy the content is dropped, but the finished mark still decides whether the
        // request stays open.
        if (client.firewall) {
            kez_firewall_append_taking_memory_ownership(client.firewall.get(), std::move(lists.whitelist));
            kez_firewall_append_taking_memory_ownership(client.firewall.get(), std::move(lists.blacklist));
            kez_firewall_append_taking_memory_ownership(client.firewall.get(), std::move(lists.failed_logins));
        }
        return lists.finished;
    }
    case Kez_Command_Type::BOT_TOKEN_GET:
        // The token goes to standard output alone: never into the log, its file or its ring.
        if (app->cli) {
            kez_log(Kez_Log_Level::INFO,
                    "Bot token received and printed to standard out (it will not be written to log)");
            const std::string line = "Bot token: " + kez_bot_token_tprint(answer.bot_token_get.bot_token) + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            // Standard output is usually buffered when it goes to a pipe or a file. The flush
            // hands the token to the reader at once and not when the process ends.
            std::fflush(stdout);
        }
        return true;
    case Kez_Command_Type::SERVER_STATS: handle_server_stats(client, data.server_stats, answer.server_stats); return true;
    case Kez_Command_Type::USER_ADD: {
        Kez_User_Data added = data.user_add.user_data;
        // The server assigns the id, so it is filled in from the answer. A copy that still had id
        // 0 would be printed as [user:unknown].
        added.id = answer.user_add.user_id;
        kez_connection_log(connection, Kez_Log_Level::INFO, "Added %", kez_user_display_tprint(added));
        kez_client_queue_admin_log_sync(client, false, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    }
    case Kez_Command_Type::USER_EDIT:
        kez_connection_log(connection, Kez_Log_Level::INFO, "Edited user to %",
                           kez_user_display_tprint(data.user_edit.user_data));
        kez_client_queue_admin_log_sync(client, false, Kez_Client_Print_Mask{}, {}, 0);
        return true;
    case Kez_Command_Type::USER_RESET_PASSWORD:
        handle_reset_password(client, data.user_reset_password, answer.user_reset_password);
        return true;
    case Kez_Command_Type::HOOK_FORCE_TRIGGER: {
        const Kez_Hook_Force_Trigger_Request &trigger = data.hook_force_trigger;
        const std::string_view outcome = answer.hook_force_trigger.success ? "OK" : "Fail";
        if (const Kez_Project *project = kez_client_get_project(client, trigger.project_id)) {
            kez_log(Kez_Log_Level::INFO, "Hook force trigger for changelist % on project %: %",
                    kez_cl_id_tprint(trigger.cl_id), Escaped{project->data.name}, outcome);
        } else {
            kez_log(Kez_Log_Level::INFO, "Hook force trigger for changelist % on project with id %: %",
                    kez_cl_id_tprint(trigger.cl_id), trigger.project_id, outcome);
        }
        return true;
    }
    default: return true;
    }
}

// Applies one edit to a firewall's lists. An addition consumes the request's address and leaves it
// empty, while a removal only reads it. Without a firewall neither the lists nor the request are
// touched.
void kez_firewall_update(Kez_Firewall *firewall, Kez_Firewall_Edit_Request *request) {
    if (!firewall) return;
    // Set before the edit is looked at, so a removal that finds no match marks the firewall as
    // changed too.
    firewall->is_dirty = true;
    if (request->is_adding) {
        if (request->to_whitelist) {
            firewall->whitelist.push_back({std::move(request->ip)});
        } else {
            firewall->blacklist.push_back({std::move(request->ip),
                                           kez_get_blacklist_expire_time(Kez_Blacklist_Reason::MANUALLY_ADDED),
                                           Kez_Blacklist_Reason::MANUALLY_ADDED});
        }
        // A moved-from string is valid but its content is unspecified; clearing it gives the
        // caller a definite empty address.
        request->ip.clear();
        return;
    }
    // An empty address empties the whole chosen list, so a caller that means one entry has to make
    // sure it passes an address.
    if (request->to_whitelist) remove_from_copy(firewall->whitelist, request->ip);
    else remove_from_copy(firewall->blacklist, request->ip);
}

// ---- changelist sync queries ----------------------------------------------------------------------------------------

bool kez_client_has_cl_ids_waiting(const Kez_Project &project) {
    const Kez_Changelist_Db &db = project.cl_db;
    return db.cl_ids_need_query.count() > 0 || db.cl_ids_need_sync.count() > 0 ||
           db.cl_ids_need_rebuild_content_flags.count() > 0;
}

// Does one piece of work per pass, in a fixed order of preference: a sync, then a query, then a
// rebuild of a content mask. Every pass takes at least one id from a queue, so the loop ends at
// the deadline or when nothing more can be done now. Ids left over stay queued for a later call.
void kez_client_handle_cls_ids_need_sync(Kez_Client &client, Kez_Project &project) {
    Kez_Changelist_Db &db = project.cl_db;
    for (;;) {
        // Tested before each piece of work, so nothing new starts after the frame's time is up. A
        // step that has begun isn't interrupted and may run past the end.
        if (monotonic_seconds() >= app->frame_end_time) return;
        // Asked again in every pass, because each request pushed below can use up the connection's
        // last room.
        const bool can_send = can_send_request(client);
        if (can_send && db.cl_ids_need_sync.count() > 0) {
            // The count tested above makes it certain that pop returns a value. The id leaves the
            // queue whether or not a request follows: one without an entry, or with commit id 0,
            // is dropped.
            const uint32_t cl_id = *db.cl_ids_need_sync.pop();
            const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, cl_id);
            if (entry && entry->commit_id != 0) {
                Kez_Command_Request request;
                request.type = Kez_Command_Type::SYNC_COMMITTED_CL;
                request.data.sync_committed_cl.project_id = project.data.id;
                request.data.sync_committed_cl.cl_id = cl_id;
                // The edit time of the local copy goes along, so that the server is told which
                // state the client holds.
                request.data.sync_committed_cl.edit_time = entry->edit_time;
                kez_client_push_request(client, request);
            }
            continue;
        }
        if (can_send && db.cl_ids_need_query.count() > 0) {
            Kez_Command_Request request;
            request.type = Kez_Command_Type::QUERY_CLS;
            Kez_Query_Cls_Request &query = request.data.query_cls;
            query.project_id = project.data.id;
            // One request carries a whole batch of ids, up to the limit. Ids without a local entry
            // are left out, and if that empties the batch no request is sent.
            for (const uint32_t cl_id : db.cl_ids_need_query.pop_noalloc(KEZ_CLIENT_QUERY_CLS_MAX)) {
                if (const Kez_Changelist_Entry *entry = kez_project_get_cl_entry(project, cl_id))
                    query.cls.push_back({entry->edit_time, entry->cl_id});
            }
            if (!query.cls.empty()) kez_client_push_request(client, request);
            continue;
        }
        // Reached when the sync and query queues are empty or the connection can't take a request.
        // Rebuilding needs no server, so it goes on offline while the other two queues wait.
        const std::optional<uint32_t> rebuild = db.cl_ids_need_rebuild_content_flags.pop();
        if (!rebuild) return;
        const uint32_t cl_id = *rebuild;
        if (Kez_Changelist *cl = kez_project_get_cl(project, cl_id)) {
            kez_client_rebuild_cl_content_flags(client, project, *cl);
            // Set only when a mask was really rebuilt; an id without a changelist is dropped
            // without a sign of work.
            client.is_working = true;
        }
    }
}

// ---- build flags and stable state -----------------------------------------------------------------------------------

namespace {

using Error = Kez_Command_Error;
using kez_flags_detail::Build_Flag_Target;
using kez_flags_detail::find_build_flag_target;
using kez_flags_detail::moved_stable_head;

} // namespace

// The branch must be the one the entry belongs to, since the entry's new state may move that
// branch's stable head. The entry, the head and both saved files are brought up to date here, so
// callers need no further step.
void kez_client_set_cl_stable_state(Kez_Client &client, Kez_Project &project, Kez_Branch &branch,
                                    Kez_Changelist_Entry &entry, Kez_Stable_State stable_state, uint32_t by_user_id) {
    const Kez_Stable_State old_state = entry.stable_state;
    // Setting the same state again neither logs nor writes anything, so a repeated answer does no
    // harm.
    if (stable_state == old_state) return;
    entry.stable_state = stable_state;
    const uint32_t old_head = branch.info.stable_head_cl_id;
    // The entry already holds its new state at this point, which is why the old one is passed
    // separately. The branch is written only if its head really moved.
    branch.info.stable_head_cl_id = moved_stable_head(project, entry, old_state, old_head, true);
    if (branch.info.stable_head_cl_id != old_head)
        kez_branch_save(branch, kez_project_get_branch_path_talloc(project, branch.data.id));

    const uint32_t head = branch.info.stable_head_cl_id;
    std::string head_text;
    // The text tells how the head stands after the change. If the head is now changelist 7, a
    // change to 7 reads as the current stable head, while a change to 5 names 7 as the stable
    // head.
    if (head == 0) head_text = "no stable head changelist";
    else if (head == entry.cl_id) head_text = "current stable head changelist";
    else head_text = tprint("stable head changelist %", kez_cl_id_tprint(head));
    const Escaped project_name{project.data.name};
    const Escaped branch_name{branch.data.name};
    // A user is named only if it is someone else; 0 means that none was given, and the
    // connection's own user needs no mention.
    if (by_user_id != 0 && by_user_id != client.connection.user_id) {
        kez_log(Kez_Log_Level::INFO, "%:% changelist % stability changed from % to % by % (%)", project_name,
                branch_name, kez_cl_id_tprint(entry.cl_id), kez_stable_state_tprint(old_state),
                kez_stable_state_tprint(stable_state), kez_user_db_get_username(client.user_db, by_user_id),
                head_text);
    } else {
        kez_log(Kez_Log_Level::INFO, "%:% changelist % stability changed from % to % (%)", project_name, branch_name,
                kez_cl_id_tprint(entry.cl_id), kez_stable_state_tprint(old_state),
                kez_stable_state_tprint(stable_state), head_text);
    }
    // Needed even when the head stayed where it was, because the entry's state is part of the
    // changelist database.
    kez_project_save_cl_db(project);
}

// Sets the flag on the local revision; nothing is sent to the server from here. A request whose
// target can't be found is ignored without a log line.
void kez_client_set_build_flag(Kez_Client &client, Kez_Build_Flag_Change_Request &request) {
    const Build_Flag_Target target = find_build_flag_target(client.project_db, request, nullptr);
    if (target.error != Error::NONE) return;
    const Escaped flag_name{kez_build_flag_name(*target.flag)};
    const Escaped project_name{target.project->data.name};
    const std::string shelf_text = kez_shelf_id_tprint(request.shelf_id);
    // The return value tells whether the flag changed in effect. A request that makes no logical
    // difference is logged as ignored and not as an error.
    if (kez_cl_revision_set_build_flag(*target.revision, request.build_flag, request.ignore_flag_data)) {
        kez_log(Kez_Log_Level::INFO, "Changed build flag % for %:%", flag_name, project_name, shelf_text);
    } else {
        kez_log(Kez_Log_Level::INFO, "Ignoring change to build flag % for %:%, no logically difference", flag_name,
                project_name, shelf_text);
    }
}

// ---- content-flag masks ---------------------------------------------------------------------------------------------

void kez_client_rebuild_cl_content_flags(Kez_Client &client, Kez_Project &project, Kez_Changelist &cl) {
    // Other states keep the mask they have, since the loop below reads the changes of the
    // committed revision only.
    if (cl.state != Kez_Changelist_State::COMMITTED) return;
    // The mask is built from nothing, so a bit whose flag no longer matches disappears. Bit i
    // stands for the flag at position i of the workspace's list, which means that masks must be
    // rebuilt when that list is reordered.
    cl.content_flag_mask = 0;
    const std::vector<Kez_Content_Flag> &flags = client.workspace.ws_file_db.content_flags;
    // Positions of the flags no file has matched yet; a mask has room for 16.
    uint8_t remaining[KEZ_MAX_CONTENT_FLAGS];
    // Flags beyond the limit have no bit and are never tested.
    size_t count = std::min<size_t>(flags.size(), KEZ_MAX_CONTENT_FLAGS);
    for (size_t i = 0; i < KEZ_MAX_CONTENT_FLAGS; i++) remaining[i] = static_cast<uint8_t>(i);

    for (const Kez_Asset_Change &change : cl.committed_revision.changes) {
        // Every flag has found a file, so further changes can't add a bit.
        if (count == 0) break;
        // Ids outside 1 to last_asset_id have no path in this project's database and are passed
        // over before the lookup.
        if (change.asset_id == 0 || change.asset_id > project.asset_path_db.last_asset_id) continue;
        const std::string_view path = kez_project_get_relative_path(project, change.asset_id);
        // A path that ends in a slash is a folder; flags are matched against files only.
        if (path.empty() || path.ends_with('/')) continue;
        for (size_t d = 0; d < count;) {
            if (kez_relative_path_norm_matches(path, flags[remaining[d]].patterns)) {
                cl.content_flag_mask = static_cast<uint16_t>(cl.content_flag_mask | (1u << remaining[d]));
                // The last open flag fills the gap and count shrinks, so d stays put. With {0, 1,
                // 2} open and a match of flag 0, the list becomes {2, 1}. If flag 2 matches next,
                // {1} is left and the mask is 1 | 4 = 5.
                remaining[d] = remaining[--count];  // the moved flag is tested next
            } else {
                d++;
            }
        }
    }
}

// Covers the loaded changelists of the workspace's project in a single run. Unlike the idle loop
// it has no deadline, so its cost grows with the number loaded.
void kez_client_rebuild_cl_content_flags(Kez_Client &client) {
    Kez_Project *project = kez_project_db_get(client.project_db, client.workspace.project_id);
    if (!project || client.workspace.ws_file_db.content_flags.empty()) return;
    // One rule for every rebuild, so a changelist's mask does not depend on which rebuild computed it last.
    for (auto &[cl_id, cl] : project->cl_db.cls_loaded) kez_client_rebuild_cl_content_flags(client, *project, cl);
}

// ---- statistics polling ---------------------------------------------------------------------------------------------

void kez_client_poll_server_stats(Kez_Client &client) {
    Kez_Client_Server_Stats_Tracker &tracker = client.server_stats_tracker;
    // With nobody subscribed nothing is sent. A request still under way keeps its tracker in the
    // CREATED state, and it is settled here once there is a subscriber again.
    if (tracker.num_subscribers <= 0) return;
    if (tracker.request_tracker.state == Kez_Request_State::CREATED) {
        // The interval starts when the request is found done, not when it was sent. A request that
        // takes 3 seconds therefore puts the next one off by those 3 seconds. Returning in either
        // case keeps the poll to one request at a time.
        if (kez_client_mark_request_tracker_done(client, tracker.request_tracker)) {
            tracker.time_next_request =
                timestamp_add_seconds(timestamp_now(), KEZ_CLIENT_SERVER_STATS_INTERVAL_SECONDS);
        }
        return;
    }
    if (tracker.time_next_request < timestamp_now()) {
        tracker.request_tracker = kez_client_queue_get_server_stats(client, false);
    }
}

// The tracker holds the id of the queued request, by which the caller can follow it. The print
// choice travels with the request and comes back with it in handle_server_stats.
Kez_Request_Tracker kez_client_queue_get_server_stats(Kez_Client &client, bool print) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::SERVER_STATS, 0, 0);
    request.data.server_stats.print = print;
    request.proc = kez_queued_request_step_server_stats;
    return create_tracker(request.id);
}

void kez_queued_request_step_server_stats(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    Kez_Command_Request command;
    command.type = Kez_Command_Type::SERVER_STATS;
    command.data.server_stats.print = request.data.server_stats.print;
    kez_client_push_request(client, command);
    // The step's work ends with the push, so it runs once; the figures arrive later through the
    // response handler.
    done = true;
}

// ---- branch switch --------------------------------------------------------------------------------------------------

void kez_client_queue_switch_branch(Kez_Client &client, std::string_view project_id_or_name,
                                    std::string_view branch_id_or_name) {
    Kez_Queued_Request &request = kez_queued_request_create(client, Kez_Queued_Request_Type::SWITCH_BRANCH, 0, 0);
    request.data.switch_branch.project_id_or_name = project_id_or_name;
    request.data.switch_branch.branch_id_or_name = branch_id_or_name;
    request.proc = kez_queued_request_step_switch_branch;
}

void kez_queued_request_step_switch_branch(Kez_Client &client, Kez_Queued_Request &request, bool &done) {
    // Set first so that each early return ends the request. An unknown project or branch is logged
    // once and not tried again.
    done = true;
    const Kez_Queued_Request_Data::Switch_Branch &names = request.data.switch_branch;
    Kez_Project *project = nullptr;
    // A result of 0 means that the text isn't an id, and it is then used as a name. The id has
    // priority without a second try: text read as id 12 fails if there is no project 12, even if a
    // project bears that name.
    if (const uint32_t project_id = kez_string_to_project_id(names.project_id_or_name); project_id != 0) {
        project = kez_project_db_get(client.project_db, project_id);
        if (!project) {
            kez_log(Kez_Log_Level::ERROR, "No project with id %", project_id);
            return;
        }
    } else {
        project = kez_project_db_get(client.project_db, std::string_view(names.project_id_or_name));
        if (!project) {
            kez_log(Kez_Log_Level::ERROR, "No project with name %", Escaped{names.project_id_or_name});
            return;
        }
    }
    Kez_Branch *branch = nullptr;
    // Branch ids are read by the same parser as project ids. The search stays within the project
    // found above, so the same branch name may occur in several projects.
    if (const uint32_t branch_id = kez_string_to_project_id(names.branch_id_or_name); branch_id != 0) {
        branch = kez_project_get_branch(*project, branch_id);
        if (!branch) {
            kez_log(Kez_Log_Level::ERROR, "No branch with id % in project %", branch_id, Escaped{project->data.name});
            return;
        }
    } else {
        branch = kez_project_get_branch(*project, std::string_view(names.branch_id_or_name));
        if (!branch) {
            kez_log(Kez_Log_Level::ERROR, "No branch with name % in project %", Escaped{names.branch_id_or_name},
                    Escaped{project->data.name});
            return;
        }
    }
    kez_workspace_switch_branch(client.workspace, project->data.id, branch->data.id, false);
}
