// The metadata syncs: ADMIN_LOG_SYNC, PROJECT_SYNC and SHELVE_SYNC, each answered page by page (see Kez_Server.h).
//
// A page is built within KEZ_NETWORK_MESSAGE_CONTENT_BUDGET (65,292) bytes, which leaves room for the rest of the
// response and its frame. Each item is counted at the larger of its fixed cost below and its encoded size, so that no
// page outgrows a message, whatever an item holds (a change's merges, a changelist's build flags):
//   admin action                                        its encoded size
//   asset path                                          24 + its name
//   changelist entry                                    48
//   committed changelist, first piece                   304 + its comment + 8 per merge
//   committed changelist, later piece                   its encoded size (the record repeated without its lists)
//   rename                                              24 + its name
//   change                                              64
//   shelved revision                                    200
//   shelved revision's comment and merges               its comment + 8 per merge
// A page that starts empty always moves on, so that no item can stop a sync for good: a changelist or a revision
// whose comment and merges cannot fit even an empty page is sent with them cut to fit (comment first, then merges),
// as are a rename, a change or an asset path alone larger than a page (its name or its merges), each with a WARN line;
// a changelist whose repeated record would fill more than half a page goes without its build flags. A stored admin
// action that cannot fit (only an older file can hold one: the handlers that record actions refuse any that would
// not fit) is sent alone on its page, cut to fit (build flags dropped from the end, texts cut), with an ERROR line:
// clients count the actions they hold and ask from that count on, so an action passed over would leave each of them
// one short for good.
//
// Progress between pages: in the request record for the admin log and a project (its server-side members), in the
// connection's Kez_Sync_Changelist of the request's `uid` for a shelve sync.
#include <algorithm>
#include <string>
#include <vector>

#include "Debug_Helper/Debug_Helper.h"
#include "Kez_Admin_Log.h"
#include "Kez_Command.h"
#include "Kez_Connection.h"
#include "Kez_Network_Message.h"
#include "Kez_Server.h"
#include "Kez_Shelf_Release.h"
#include "Kez_Storage_Stats.h"
#include "Runtime/Log.h"

namespace {

constexpr int64_t PAGE_BUDGET = KEZ_NETWORK_MESSAGE_CONTENT_BUDGET;
constexpr int64_t ASSET_PATH_COST = 24;
constexpr int64_t CL_ENTRY_COST = 48;
constexpr int64_t CL_FIRST_PIECE_COST = 304;
constexpr int64_t RENAME_COST = 24;
constexpr int64_t CHANGE_COST = 64;
constexpr int64_t REVISION_COST = 200;
constexpr int64_t MERGE_COST = 8;
static_assert(sizeof(Kez_Changelist_Entry) == CL_ENTRY_COST);

int64_t size_of(const std::string &text) { return static_cast<int64_t>(text.size()); }
template <class T>
int64_t count_of(const std::vector<T> &list) {
    return static_cast<int64_t>(list.size());
}

int64_t asset_path_cost(const Kez_Asset_Path &path) {
    return std::max(ASSET_PATH_COST + size_of(path.name), dv_bytes_needed(path));
}
int64_t rename_cost(const Kez_Asset_Rename &rename) {
    return std::max(RENAME_COST + size_of(rename.true_name), dv_bytes_needed(rename));
}
int64_t change_cost(const Kez_Asset_Change &change) { return std::max(CHANGE_COST, dv_bytes_needed(change)); }
int64_t comment_and_merges_cost(const std::string &comment, const std::vector<Kez_Merge> &merges) {
    return size_of(comment) + MERGE_COST * count_of(merges);
}

// Cuts `text` to at most `max_bytes` bytes, never inside a UTF-8 sequence.
void cut_text(std::string &text, int64_t max_bytes) {
    if (size_of(text) <= max_bytes) return;
    size_t end = static_cast<size_t>(std::max<int64_t>(max_bytes, 0));
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
    text.resize(end);
}

// Cuts the comment, then the merges, until both together cost at most `room`.
void cut_comment_and_merges(std::string &comment, std::vector<Kez_Merge> &merges, int64_t room) {
    cut_text(comment, room - MERGE_COST * count_of(merges));
    const int64_t merges_room = std::max<int64_t>(room - size_of(comment), 0) / MERGE_COST;
    if (count_of(merges) > merges_room) merges.resize(static_cast<size_t>(merges_room));
}

// A rename or a change alone larger than the room of an otherwise empty page: its name or its merges are cut.
void cut_to_fit(Kez_Asset_Rename &rename, int64_t room) { cut_text(rename.true_name, room - RENAME_COST); }
void cut_to_fit(Kez_Asset_Change &change, int64_t room) {
    std::vector<Kez_Merge> merges = std::move(change.merges);
    change.merges.clear();
    const int64_t merges_room = std::max<int64_t>(room - dv_bytes_needed(change), 0) / MERGE_COST;
    merges.resize(static_cast<size_t>(std::min(merges_room, count_of(merges))));
    change.merges = std::move(merges);
}
int64_t cost_of(const Kez_Asset_Rename &rename) { return rename_cost(rename); }
int64_t cost_of(const Kez_Asset_Change &change) { return change_cost(change); }

// Appends items of `from` starting at `*index` to `to` while they fit the budget, advancing the index. On a fresh
// page (nothing else in it yet) an item too large for the page is cut to fit rather than left for a later page that
// could not take it either. True when the items ran out, false when the page is full.
template <class Item, class Name>
bool append_items(const std::vector<Item> &from, int64_t *index, std::vector<Item> &to, int64_t *budget, bool fresh,
                  const Name &name_item) {
    while (*index < count_of(from)) {
        const Item &item = from[static_cast<size_t>(*index)];
        int64_t cost = cost_of(item);
        if (cost > *budget) {
            if (!fresh || !to.empty()) return false;  // the next page has more room
            Item cut = item;
            cut_to_fit(cut, *budget);
            kez_log(Kez_Log_Level::WARN, "% needs % bytes, more than a page of a sync holds; sending it cut to fit",
                    name_item(item), cost);
            cost = std::min(cost_of(cut), *budget);
            to.push_back(std::move(cut));
        } else {
            to.push_back(item);
        }
        (*index)++;
        *budget -= cost;
    }
    return true;
}

// The stored record of a committed changelist as a sync piece: its committed revision keeps its number, owner,
// shelve time and build flags, with an empty comment and empty lists. A record whose repeated part would fill more
// than half a page goes without its build flags.
Kez_Changelist changelist_piece(const Kez_Changelist &cl, uint32_t project_id) {
    Kez_Changelist piece;
    piece.id = cl.id;
    piece.branch_id = cl.branch_id;
    piece.linked_id = cl.linked_id;
    piece.owner = cl.owner;
    piece.state = cl.state;
    piece.num_revisions = cl.num_revisions;
    piece.commit_time = cl.commit_time;
    piece.edit_user_id = cl.edit_user_id;
    const Kez_Changelist_Revision &revision = cl.committed_revision;
    piece.committed_revision.revision = revision.revision;
    piece.committed_revision.owner = revision.owner;
    piece.committed_revision.shelve_time = revision.shelve_time;
    piece.committed_revision.build_flags = revision.build_flags;
    if (dv_bytes_needed(piece) > PAGE_BUDGET / 2) {
        kez_log(Kez_Log_Level::WARN, "The build flags of % in % need % bytes; sending the changelist without them",
                kez_shelf_id_tprint(cl.id, 0), kez_project_id_tprint(project_id), dv_bytes_needed(piece));
        piece.committed_revision.build_flags.clear();
    }
    return piece;
}

// The texts of an action's stored variant and its build flags (project actions only).
struct Action_Parts {
    std::vector<std::string *> texts;
    std::vector<Kez_Build_Flag> *build_flags = nullptr;
};
Action_Parts parts_of(Kez_Admin_Action &action) {
    Kez_Admin_Action_Data &data = action.data;
    using Type = Kez_Admin_Action_Type;
    switch (action.type) {
    case Type::USER_ADD: return {{&data.user_add.username, &data.user_add.email}};
    case Type::USER_EDIT: return {{&data.user_edit.username, &data.user_edit.email}};
    case Type::PROJECT_ADD: return {{&data.project_add.name}, &data.project_add.build_flags};
    case Type::PROJECT_EDIT: return {{&data.project_edit.name}, &data.project_edit.build_flags};
    case Type::BRANCH_ADD: return {{&data.branch_add.branch_data.name}};
    case Type::BRANCH_EDIT: return {{&data.branch_edit.branch_data.name}};
    case Type::TAG_ADD: return {{&data.tag_add.tag_name}};
    case Type::TAG_REMOVE: return {{&data.tag_remove.tag_name}};
    case Type::WHITELIST_ADD: return {{&data.whitelist_add.ip}};
    case Type::WHITELIST_REMOVE: return {{&data.whitelist_remove.ip}};
    case Type::BLACKLIST_ADD: return {{&data.blacklist_add.ip}};
    case Type::BLACKLIST_REMOVE: return {{&data.blacklist_remove.ip}};
    case Type::USER_RESET_PASSWORD:
    case Type::CL_EDITED: break;
    }
    return {};
}

// A copy of an action larger than a page, cut until it fits one: the larger of its build flags and its longest text
// first, flags dropped from the end, texts (the longest first) cut at their end.
Kez_Admin_Action action_cut_to_fit(const Kez_Admin_Action &stored) {
    Kez_Admin_Action action = dv_copy(stored);
    Action_Parts parts = parts_of(action);
    std::sort(parts.texts.begin(), parts.texts.end(),
              [](const std::string *a, const std::string *b) { return a->size() > b->size(); });
    int64_t excess = dv_bytes_needed(action) - PAGE_BUDGET;
    const auto drop_flags = [&] {
        for (std::vector<Kez_Build_Flag> *flags = parts.build_flags; flags && excess > 0 && !flags->empty();) {
            excess -= dv_bytes_needed(flags->back());
            flags->pop_back();
        }
    };
    const int64_t longest_text = parts.texts.empty() ? 0 : size_of(*parts.texts.front());
    if (parts.build_flags && dv_bytes_needed(*parts.build_flags) > longest_text) drop_flags();
    for (std::string *text : parts.texts) {
        if (excess <= 0) break;
        const int64_t before = size_of(*text);
        cut_text(*text, before - excess);
        excess -= before - size_of(*text);
    }
    drop_flags();
    return action;
}

Kez_Asset_Path asset_path_to_send(const Kez_Project &project, uint32_t asset_id) {
    const std::vector<Kez_Asset_Path> &paths = project.asset_path_db.asset_paths;
    if (asset_id <= paths.size() && paths[asset_id - 1].asset_id == asset_id) return paths[asset_id - 1];
    // An empty record keeps the client's list, which it indexes by id, aligned.
    kez_log(Kez_Log_Level::ERROR,
            "Sync for project % was trying to get asset path for asset id % which it doesn't have. ", project.data.id,
            asset_id);
    return {asset_id, 0, {}};
}

} // namespace

bool kez_admin_action_fits_sync_page(const Kez_Admin_Action &action) {
    return dv_bytes_needed(action) <= PAGE_BUDGET;
}

Kez_Server_Request_Outcome kez_server_sync_admin_log(Kez_Server *server, Kez_Connection *client_connection,
                                                     Kez_Admin_Log_Sync_Request *request,
                                                     Kez_Admin_Log_Sync_Response *response) {
    const std::vector<Kez_Admin_Action> &actions = server->admin_log.actions;
    const int64_t server_count = count_of(actions);
    response->server_actions_count = server_count;
    int64_t budget = PAGE_BUDGET;
    while (request->client_actions_count < server_count) {
        const Kez_Admin_Action &action = actions[static_cast<size_t>(request->client_actions_count)];
        int64_t cost = dv_bytes_needed(action);
        if (cost > PAGE_BUDGET) {
            if (budget < PAGE_BUDGET) break;  // alone on the next page
            kez_connection_log(*client_connection, Kez_Log_Level::ERROR,
                               "Admin log action % (%) needs % bytes, more than a page of a sync holds; sending it cut "
                               "to fit",
                               request->client_actions_count + 1, action.type, cost);
            response->actions.push_back(action_cut_to_fit(action));
            cost = dv_bytes_needed(response->actions.back());
        } else {
            if (cost > budget) break;
            response->actions.push_back(dv_copy(action));
        }
        request->client_actions_count++;
        budget -= cost;
    }
    return {Kez_Command_Error::NONE, request->client_actions_count >= server_count};
}

Kez_Server_Request_Outcome kez_server_sync_project(Kez_Server *server, Kez_Connection *client_connection,
                                                   Kez_Project_Sync_Request *request,
                                                   Kez_Project_Sync_Response *response) {
    Kez_Project *project = kez_server_get_project(*server, request->project_id);
    if (!project) return {Kez_Command_Error::PROJECT_UNKNOWN_ID};
    const uint32_t last_asset_id = project->asset_path_db.last_asset_id;
    const std::vector<Kez_Changelist_Entry> &entries = project->cl_db.cl_entries;
    const uint32_t entry_count = static_cast<uint32_t>(entries.size());
    const uint32_t head_cl_id = project->cl_db.head_cl_id;
    if (request->last_asset_id > last_asset_id || request->last_cl_id > entry_count ||
        request->head_cl_id > head_cl_id) {
        kez_connection_mark_as_untrusted(client_connection);
        return {Kez_Command_Error::CLIENT_AHEAD_OF_SERVER};
    }

    int64_t budget = PAGE_BUDGET;
    bool page_has_items = false;

    if (request->sent_asset_id == 0) request->sent_asset_id = request->last_asset_id;
    while (request->sent_asset_id < last_asset_id) {
        Kez_Asset_Path path = asset_path_to_send(*project, request->sent_asset_id + 1);
        int64_t cost = asset_path_cost(path);
        if (cost > budget) {
            if (page_has_items) break;
            kez_log(Kez_Log_Level::WARN, "The path of % in % needs % bytes, more than a page of a sync holds; "
                    "sending it cut to fit", kez_asset_id_tprint(path.asset_id), kez_project_id_tprint(project->data.id),
                    cost);
            cut_text(path.name, budget - ASSET_PATH_COST);
            cost = asset_path_cost(path);
        }
        response->asset_paths.push_back(std::move(path));
        request->sent_asset_id++;
        budget -= cost;
        page_has_items = true;
        if (budget == 0) break;
    }

    if (request->sent_cl_id_entry == 0) request->sent_cl_id_entry = request->last_cl_id;
    const int64_t entries_to_send =
        std::min<int64_t>(entry_count - request->sent_cl_id_entry, std::max<int64_t>(budget, 0) / CL_ENTRY_COST);
    if (entries_to_send > 0) {
        auto first = entries.begin() + request->sent_cl_id_entry;
        response->cl_entries.assign(first, first + entries_to_send);
        budget -= CL_ENTRY_COST * entries_to_send;
        request->sent_cl_id_entry += static_cast<uint32_t>(entries_to_send);
        page_has_items = true;
    }

    if (request->sent_cl_id == 0) request->sent_cl_id = request->head_cl_id;
    while (budget > 0 && request->sent_cl_id < head_cl_id) {
        const uint32_t cl_id = request->sent_cl_id + 1;
        if (cl_id > entry_count || entries[cl_id - 1].commit_id == 0) {
            request->sent_cl_id++;  // not committed: costs nothing
            continue;
        }
        Kez_Changelist *cl = kez_project_get_cl(*project, cl_id);
        if (!cl) {
            // What the page holds goes first: the client learns every entry before the one it cannot get, and so
            // which changelist is damaged, where before it knew none and took the project for an empty one.
            if (page_has_items) break;
            kez_log(Kez_Log_Level::ERROR,
                    "Sync for project % was trying to get cl with id % which it doesn't have: its file % does not "
                    "load. Restore it from a backup",
                    project->data.id, cl_id, kez_project_get_cl_path_talloc(*project, cl_id, "cl"));
            return {Kez_Command_Error::CHANGELIST_MISSING};
        }
        assert_and_break(cl->state == Kez_Changelist_State::COMMITTED, "Syncing % which is not committed but %",
                         kez_shelf_id_tprint(cl_id, 0), cl->state);
        const Kez_Changelist_Revision &revision = cl->committed_revision;
        Kez_Changelist piece = changelist_piece(*cl, project->data.id);
        const int64_t record_cost = dv_bytes_needed(piece);
        if (!request->sent_cl_first_piece) {
            int64_t cost = std::max(CL_FIRST_PIECE_COST, record_cost) +
                           comment_and_merges_cost(revision.comment, revision.merges);
            Kez_Changelist_Revision &piece_revision = piece.committed_revision;
            piece_revision.comment = revision.comment;
            piece_revision.merges = revision.merges;
            if (cost > budget) {
                if (page_has_items) break;
                kez_log(Kez_Log_Level::WARN,
                        "% of % needs % bytes, more than a page of a sync holds; sending its comment (% bytes) and "
                        "merges (%) cut to fit",
                        kez_shelf_id_tprint(cl_id, 0), kez_project_id_tprint(project->data.id), cost,
                        revision.comment.size(), revision.merges.size());
                cut_comment_and_merges(piece_revision.comment, piece_revision.merges,
                                       budget - std::max(CL_FIRST_PIECE_COST, record_cost));
                cost = std::max(CL_FIRST_PIECE_COST, record_cost) +
                       comment_and_merges_cost(piece_revision.comment, piece_revision.merges);
            }
            budget -= cost;
            request->sent_cl_first_piece = true;
        } else {
            if (record_cost > budget && page_has_items) break;
            budget -= record_cost;
        }
        // The page holds nothing but this piece's record (a later piece, or a first one without comment or merges
        // that costs no more than its record): an item that cannot fit here could fit no later page either, and is
        // cut. Otherwise what does not fit waits for the next page, which holds only the record.
        const bool fresh = !page_has_items && budget == PAGE_BUDGET - record_cost;
        page_has_items = true;
        const auto name = [&](const auto &item) {
            return tprint("% of % in %", kez_asset_id_tprint(item.asset_id), kez_shelf_id_tprint(cl_id, 0),
                          kez_project_id_tprint(project->data.id));
        };
        append_items(revision.renames, &request->sent_cl_rename_index, piece.committed_revision.renames, &budget, fresh,
                     name);
        if (budget >= CHANGE_COST)
            append_items(revision.changes, &request->sent_cl_change_index, piece.committed_revision.changes, &budget,
                         fresh && piece.committed_revision.renames.empty(), name);
        response->cls.push_back(std::move(piece));
        if (request->sent_cl_rename_index < count_of(revision.renames) ||
            request->sent_cl_change_index < count_of(revision.changes))
            break;  // the next page goes on with this changelist
        request->sent_cl_id++;
        request->sent_cl_rename_index = 0;
        request->sent_cl_change_index = 0;
        request->sent_cl_first_piece = false;
    }

    const bool finished = request->sent_asset_id == last_asset_id && request->sent_cl_id_entry == entry_count &&
                          request->sent_cl_id == head_cl_id;
    if (finished) {
        response->last_asset_id = request->sent_asset_id;
        response->last_cl_id = entry_count;
        response->head_cl_id = head_cl_id;
        if (const Kez_Branch *branch = kez_project_get_branch(*project, client_connection->full_cl_id.branch_id))
            response->client_branch_stable_cl_id = branch->info.stable_head_cl_id;
        response->finished = true;
        response->server_storage_bytes = kez_storage_stats_get_total_bytes(server->stats.storage_stats);
        response->server_storage_limit_bytes = kez_server_get_storage_limit_bytes(*server);
        response->server_storage_free_bytes = server->stats.storage_free_bytes;
        response->server_storage_warning_free_bytes = server->config.storage_warning_free_bytes;
    }
    return {Kez_Command_Error::NONE, finished};
}

Kez_Server_Request_Outcome kez_server_sync_shelve(Kez_Server *server, Kez_Connection *client_connection,
                                                  const Kez_Shelve_Sync_Request *request,
                                                  Kez_Shelve_Sync_Response *response) {
    Kez_Project *project = kez_server_get_project(*server, request->project_id);
    if (!project) return {Kez_Command_Error::PROJECT_UNKNOWN_ID};
    Kez_Changelist *cl = kez_project_get_cl(*project, request->cl_id);
    if (!cl) return {Kez_Command_Error::CHANGELIST_UNKNOWN_ID};
    // A workspace that links a shelf syncs it whenever it syncs its project: the storage maintenance keeps what is
    // touched within its age.
    if (cl->state == Kez_Changelist_State::SHELVED) kez_project_touch_shelf(*project, cl->id);
    response->branch_id = cl->branch_id;
    response->linked_id = cl->linked_id;
    response->owner = cl->owner;
    response->state = cl->state;
    response->num_revisions = cl->num_revisions;
    response->commit_time = cl->commit_time;
    if (request->synced_revision == cl->num_revisions) {
        response->finished = true;
        return {};
    }

    std::vector<Kez_Sync_Changelist> &syncs = client_connection->sync_cls_in_progress;
    auto found = std::find_if(syncs.begin(), syncs.end(),
                              [&](const Kez_Sync_Changelist &sync) { return sync.uid == request->uid; });
    if (found == syncs.end())
        found = syncs.insert(syncs.end(), {request->uid, request->cl_id, request->synced_revision + 1, false, 0, 0});
    Kez_Sync_Changelist &sync = *found;

    int64_t budget = PAGE_BUDGET;
    for (;;) {
        Kez_Changelist_Revision *revision = kez_project_get_cl_revision(*project, *cl, sync.cl_revision);
        if (!revision) return {Kez_Command_Error::CHANGELIST_MISSING_REVISION};
        if (budget < REVISION_COST) break;
        Kez_Changelist_Revision &piece = response->cl_revisions.emplace_back();
        piece.revision = revision->revision;
        piece.owner = revision->owner;
        piece.shelve_time = revision->shelve_time;
        budget -= std::max(REVISION_COST, dv_bytes_needed(piece));
        // This revision alone on its page: whatever does not fit here would fit no later page either.
        bool fresh = response->cl_revisions.size() == 1;

        if (!sync.comment_sent) {
            const int64_t cost = comment_and_merges_cost(revision->comment, revision->merges);
            // What does not fit waits for the next page, where this revision starts it.
            if (cost > budget && !fresh) break;
            piece.comment = revision->comment;
            piece.merges = revision->merges;
            if (cost > budget) {
                kez_connection_log(*client_connection, Kez_Log_Level::WARN,
                                   "% of % needs % bytes, more than a page of a sync holds; sending its comment (% "
                                   "bytes) and merges (%) cut to fit",
                                   kez_shelf_id_tprint(cl->id, revision->revision),
                                   kez_project_id_tprint(project->data.id), cost, revision->comment.size(),
                                   revision->merges.size());
                cut_comment_and_merges(piece.comment, piece.merges, budget);
            }
            budget -= comment_and_merges_cost(piece.comment, piece.merges);
            sync.comment_sent = true;
            fresh = false;
        }
        const auto name = [&](const auto &item) {
            return tprint("% of % in %", kez_asset_id_tprint(item.asset_id),
                          kez_shelf_id_tprint(cl->id, revision->revision), kez_project_id_tprint(project->data.id));
        };
        append_items(revision->renames, &sync.index_rename, piece.renames, &budget, fresh, name);
        if (budget >= CHANGE_COST)
            append_items(revision->changes, &sync.index_change, piece.changes, &budget, fresh && piece.renames.empty(),
                         name);
        if (sync.index_rename < count_of(revision->renames) || sync.index_change < count_of(revision->changes))
            break;  // the next page goes on with this revision

        if (sync.cl_revision >= cl->num_revisions) {
            response->finished = true;
            sync = std::move(syncs.back());
            syncs.pop_back();
            return {};
        }
        sync.cl_revision++;
        sync.comment_sent = false;
        sync.index_rename = 0;
        sync.index_change = 0;
    }
    return {Kez_Command_Error::NONE, false};
}
